// The executor of the server's calls: a pool that hands each call to an idle thread of its own, or
// starts one for it.
//
// A waiting AllocRequest keeps its thread until GPUs come free, so a call must never queue behind
// the busy threads: the Release that frees them could be that call. So there is no queue. A call
// goes straight to one idle thread, which the pool takes off its list as it hands the call over, or
// else to a new thread. (ThreadPoolExecutor queues calls, and counts its idle threads with a
// semaphore that from Python 3.12 on may count one thread twice.) A thread idle for a while ends.
//
// Each handover is cheap, and so the one gRPC thread that accepts calls never waits for a thread
// to start up unless all are busy. Calls that it has not accepted pile up in gRPC's core, which
// cancels them once there are too many.
#pragma once

#include "interop/interop.h"

namespace gpu_assigner::server {

// Declares `CallThreads`, a `concurrent.futures.Executor`, in the module. `shutdown` dismisses the
// idle threads and waits for the others. They are daemons all the same: Python waits for the
// others at exit, but their bookkeeping makes each start cost a pass over all that run.
void declare_call_threads();
// `CallThreads`, once declared.
inline interop::ClassHandle call_threads_class;

// True on the thread that runs the calls that found no thread of their own. The handler is then to
// refuse the call at once, with a status on which the client tries again.
bool is_shedding_load();

}  // namespace gpu_assigner::server
