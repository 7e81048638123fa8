// The executor of the server's calls: a thread for each call, started when the call arrives.
//
// A waiting AllocRequest keeps its thread until GPUs come free, so a pool that reuses threads can
// leave the Release that frees them queued behind it. ThreadPoolExecutor starts a thread only when
// it counts none idle, and from Python 3.12 on that count can run ahead of the truth.
#pragma once

#include "interop/interop.h"

namespace gpu_assigner::server {

// Declares `CallThreads`, a `concurrent.futures.Executor`, in the module. Its threads are not
// daemons, so the interpreter waits for every call to end before it shuts down.
void declare_call_threads(const interop::Module& m);

}  // namespace gpu_assigner::server
