// The ledger as gpu_emulator.Machine reaches it, whether or not that machine is the current one.

#include "export.h"
#include "ledger.h"

using emulator::Ledger;

EMULATOR_EXPORT bool ledger_is_running(int pid) {
  return emulator::process_start_time(pid).has_value();
}

EMULATOR_EXPORT bool ledger_book(const char* directory, int gpu, int pid, std::int64_t bytes,
                                 int utilization) {
  // Charges the named process, not the caller, and makes its account if it has none yet.
  emulator::MappedAccount account = Ledger(directory).open_account(gpu, pid);
  if (!account) return false;
  // Keeps a count under way from seeing the booking change halfway.
  const Ledger::GpuLock claiming(Ledger(directory), gpu);
  // Replaces the earlier booking rather than adding to it, so zeros clear it.
  account->booked_bytes = bytes;
  account->booked_utilization = utilization;
  return true;
}

// Calls back in ascending order of process id, once the accounts have been read and with no lock
// held.
EMULATOR_EXPORT void ledger_visit(const char* directory, int gpu,
                                  void (*visit)(int pid, std::int64_t bytes)) {
  for (const emulator::Usage& process : Ledger(directory).usage(gpu)) {
    visit(process.pid, process.bytes);
  }
}
