// Keeps daemon threads from crashing the process while the interpreter shuts down.
//
// A daemon thread that wants the GIL back during shutdown is ended with pthread_exit, which unwinds
// its stack. In our frames that would drop Python references without the GIL, or meet a noexcept
// boundary and abort. Any call into the interpreter can be the place where this happens, so rather
// than guard each one, every module is linked with --wrap=__gxx_personality_v0: the unwinder then
// asks us before it runs the first destructor, and the thread stays here until the process is gone.
//
// A thread that is ended for another reason while the interpreter runs, such as by a library that
// cancels its workers, unwinds as usual: parking it would leave whoever joins it waiting forever.

#include <Python.h>
#include <pthread.h>
#include <unistd.h>
#include <unwind.h>

#include <csignal>

#include "interop/interpreter_private.h"

// NOLINTBEGIN(bugprone-reserved-identifier, readability-identifier-naming): the linker's names.
extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int, _Unwind_Action, _Unwind_Exception_Class,
                                                _Unwind_Exception*, _Unwind_Context*);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context) {
  if ((actions & _UA_FORCE_UNWIND) != 0 && interop::interpreter_private::is_finalizing()) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (true) pause();
  }
  return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier, readability-identifier-naming)
