// The PyTorch checkpoint file: one dictionary with the states of the registered objects and of the
// random generators, and the user's variables beside them.
#pragma once

#include "interop/interop.h"

namespace morvane::checkpoint {

using Entries = interop::Dict<>;
using Objects = interop::List<>;

// Replaces the file only once the new one is complete and on disk. A process without a CUDA device
// writes `inherited_cuda_states`, from `cuda_states_in`, in place of its own. `host_generators`,
// from `host_generator_states`, stand in for the current states of the host's generators.
void save(const std::string& path, const Objects& models, const Objects& optimizers,
          const Objects& schedulers, const std::optional<Entries>& variables,
          const std::optional<Entries>& inherited_cuda_states,
          const std::optional<Entries>& host_generators);

// The states of the interpreter's, NumPy's and PyTorch's global generators, as the file keeps them.
Entries host_generator_states();

// Restores the objects in place. Returns the three lists, the user's variables, and all entries.
nb::tuple load(const std::string& path, const Objects& models, const Objects& optimizers,
               const Objects& schedulers);

// The entries that hold the CUDA generators' states.
Entries cuda_states_in(const Entries& entries);

}  // namespace morvane::checkpoint
