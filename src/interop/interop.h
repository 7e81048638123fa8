// Everything that a module needs to be ordinary Python. The build precompiles this header.
#pragma once

#include "interop/builtins.h"
#include "interop/class.h"
#include "interop/convert.h"
#include "interop/errors.h"
#include "interop/function.h"
#include "interop/module.h"
#include "interop/standard_library.h"
#include "interop/view.h"
