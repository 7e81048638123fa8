// The management library that pynvml loads, answered from the ledger. The records have the layouts
// that pynvml passes in.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "export.h"
#include "ledger.h"

namespace {

using emulator::Gpu;
using emulator::Ledger;
using emulator::Usage;

// Callers receive these as plain integers, so the numbers are part of the interface.
enum class Status : int {
  kOk = 0,
  kUninitialized = 1,
  kBadArgument = 2,
  kNotFound = 6,
  kTooSmall = 7,
  kNoDriver = 9,
  kWrongVersion = 25,
  kUnknown = 999,
};

// A GPU's index plus one, so that no handle is a null pointer.
using Handle = std::uintptr_t;

struct PciRecord {
  char short_bus_id[16];
  unsigned domain, bus, device, product, subsystem;
  char bus_id[32];
};

struct MemoryRecord {
  std::uint64_t total, free, used;
};

// Four bytes of padding follow the version, so the record takes 40 bytes. Its size is part of the
// version that callers must send.
struct MemoryRecord2 {
  unsigned version;
  std::uint64_t total, reserved, free, used;
};

struct ProcessRecord {
  unsigned pid;
  std::uint64_t bytes;
  unsigned gpu_instance = ~0U, compute_instance = ~0U;
};

struct UtilizationRecord {
  unsigned pid;
  std::uint64_t time_us;
  unsigned compute, memory = 0, encoder = 0, decoder = 0;
};

// Borrows the ledger and the GPU from on_device(), so it must not outlive the answer it is passed
// to.
struct Device {
  const Ledger& ledger;
  int index;
  const Gpu& gpu;

  MemoryRecord memory() const {
    std::uint64_t total = gpu.memory;
    // Bookings are not checked against the GPU's size, so the sum may exceed it. With 100 bytes of
    // memory and 120 in the accounts, this reports 100 used and 0 free; unclamped, the unsigned
    // subtraction would wrap. Counting takes the GPU's lock, so the query may wait for a claim.
    std::uint64_t used = std::min(ledger.used_bytes(index), gpu.memory);
    return {total, total - used, used};
  }
};

// Successful inits less shutdowns, in this process.
std::atomic<int> open_sessions = 0;

// In these two, `call` is the name by which a test makes the function fail.
Status on_machine(const char* call, auto answer) {
  // Looked up at each call, since the environment may name another machine by now.
  std::optional<Ledger> ledger = Ledger::current();
  if (!ledger || open_sessions == 0) return Status::kUninitialized;
  // A missing session is reported before an injected failure, and the flag keeps the answer from
  // running at all.
  return ledger->has_flag(call) ? Status::kUnknown : answer(*ledger);
}

Status on_device(const char* call, Handle handle, auto answer) {
  return on_machine(call, [&](const Ledger& ledger) {
    std::vector<Gpu> gpus = ledger.gpus();
    // With two GPUs, handles 1 and 2 pass, while 0 and 3 are refused.
    if (handle == 0 || handle > gpus.size()) return Status::kBadArgument;
    // The list lives in this lambda, so the reference to its element holds while the answer runs.
    return answer(Device{ledger, static_cast<int>(handle - 1), gpus[handle - 1]});
  });
}

// T is deduced from `out` alone. So a size_t converts to the caller's unsigned, and a braced list
// can fill a record.
template <typename T>
Status give(const std::type_identity_t<T>& value, T* out) {
  if (out == nullptr) return Status::kBadArgument;
  *out = value;
  return Status::kOk;
}

Status give_text(const std::string& text, char* out, unsigned capacity) {
  if (out == nullptr) return Status::kBadArgument;
  // The capacity must also cover the closing null: four characters need five bytes. A text that
  // doesn't fit is not cut short; nothing is written.
  if (text.size() >= capacity) return Status::kTooSmall;
  std::copy_n(text.c_str(), text.size() + 1, out);
  return Status::kOk;
}

// `count` brings the capacity of `out` and takes back the number of records.
template <typename Record>
Status give_list(const std::vector<Record>& records, Record* out, unsigned* count) {
  if (count == nullptr) return Status::kBadArgument;
  // A null `out` asks for the number alone, whatever `count` brings.
  unsigned capacity = out == nullptr ? 0 : *count;
  *count = records.size();
  // The number is stored by now, so the caller learns what to allocate. Three records for a
  // capacity of two set `count` to 3 and copy nothing; a second call with room for three succeeds.
  if (records.size() > capacity) return Status::kTooSmall;
  std::ranges::copy(records, out);
  return Status::kOk;
}

}  // namespace

EMULATOR_EXPORT Status nvmlInitWithFlags(unsigned /*flags*/) {
  std::optional<Ledger> ledger = Ledger::current();
  if (!ledger || ledger->has_flag("nvmlInit")) return Status::kNoDriver;
  // Counted only on success. Each init needs a shutdown of its own before the session ends.
  ++open_sessions;
  return Status::kOk;
}

EMULATOR_EXPORT Status nvmlShutdown() {
  // The exit hooks of a test process run after its last machine has gone.
  if (!Ledger::current()) return Status::kOk;
  // With no session open this answers kUninitialized and leaves the count alone. An injected
  // failure leaves the session open.
  return on_machine("nvmlShutdown", [](const Ledger&) {
    --open_sessions;
    return Status::kOk;
  });
}

// The texts are literals, which the caller must not free.
EMULATOR_EXPORT const char* nvmlErrorString(Status status) {
  switch (status) {
    case Status::kOk:
      return "Success";
    case Status::kUninitialized:
      return "Not initialized";
    case Status::kBadArgument:
      return "Invalid argument";
    case Status::kNotFound:
      return "Not found";
    case Status::kTooSmall:
      return "Buffer too small";
    case Status::kNoDriver:
      return "No driver";
    case Status::kWrongVersion:
      return "Unsupported record version";
    default:
      return "Unknown error";
  }
}

// The flag's name leaves out the version suffix, here and in the other versioned functions.
EMULATOR_EXPORT Status nvmlDeviceGetCount_v2(unsigned* out) {
  return on_machine("nvmlDeviceGetCount",
                    [&](const Ledger& ledger) { return give(ledger.gpus().size(), out); });
}

EMULATOR_EXPORT Status nvmlDeviceGetHandleByIndex_v2(unsigned index, Handle* out) {
  return on_machine("nvmlDeviceGetHandleByIndex", [&](const Ledger& ledger) {
    // Index 0 becomes handle 1. The check keeps a handle from being given for a GPU that isn't
    // there.
    return index < ledger.gpus().size() ? give(index + 1, out) : Status::kBadArgument;
  });
}

EMULATOR_EXPORT Status nvmlDeviceGetHandleByUUID(const char* uuid, Handle* out) {
  return on_machine("nvmlDeviceGetHandleByUUID", [&](const Ledger& ledger) {
    if (uuid == nullptr) return Status::kBadArgument;
    std::vector<Gpu> gpus = ledger.gpus();
    auto found = std::ranges::find(gpus, uuid, &Gpu::uuid);
    // The position plus one, as in the lookup by index: the third GPU gets handle 3.
    return found == gpus.end() ? Status::kNotFound : give(found - gpus.begin() + 1, out);
  });
}

EMULATOR_EXPORT Status nvmlDeviceGetName(Handle handle, char* out, unsigned capacity) {
  return on_device("nvmlDeviceGetName", handle,
                   [&](const Device&) { return give_text("Emulated GPU", out, capacity); });
}

EMULATOR_EXPORT Status nvmlDeviceGetUUID(Handle handle, char* out, unsigned capacity) {
  return on_device("nvmlDeviceGetUUID", handle,
                   [&](const Device& device) { return give_text(device.gpu.uuid, out, capacity); });
}

EMULATOR_EXPORT Status nvmlDeviceGetIndex(Handle handle, unsigned* out) {
  return on_device("nvmlDeviceGetIndex", handle,
                   [&](const Device& device) { return give(device.index, out); });
}

EMULATOR_EXPORT Status nvmlDeviceGetPciInfo_v3(Handle handle, PciRecord* out) {
  return on_device("nvmlDeviceGetPciInfo", handle, [&](const Device& device) {
    // Zeroed first, because copy() adds no closing null and sscanf() leaves alone the numbers it
    // can't read.
    PciRecord pci{};
    device.gpu.bus_id.copy(pci.bus_id, sizeof pci.bus_id - 1);
    // The parts are hexadecimal, and the last stops at the dot: "00000000:0A:00.0" gives domain 0,
    // bus 10, device 0.
    std::sscanf(pci.bus_id, "%x:%x:%x", &pci.domain, &pci.bus, &pci.device);
    // The masks hold each part to its width, so the text is 12 characters, here "0000:0A:00.0",
    // and fits.
    std::snprintf(pci.short_bus_id, sizeof pci.short_bus_id, "%04X:%02X:%02X.0",
                  pci.domain & 0xFFFF, pci.bus & 0xFF, pci.device & 0xFF);
    return give(pci, out);
  });
}

EMULATOR_EXPORT Status nvmlDeviceGetMemoryInfo(Handle handle, MemoryRecord* out) {
  return on_device("nvmlDeviceGetMemoryInfo", handle,
                   [&](const Device& device) { return give(device.memory(), out); });
}

EMULATOR_EXPORT Status nvmlDeviceGetMemoryInfo_v2(Handle handle, MemoryRecord2* out) {
  // The shift binds before the or: 2 << 24 is 33554432, and with the size of 40 the version is
  // 33554472.
  constexpr unsigned kVersion = 2 << 24 | sizeof(MemoryRecord2);
  return on_device("nvmlDeviceGetMemoryInfo", handle, [&](const Device& device) {
    // The caller fills in the version beforehand. A null `out` passes this test and is refused by
    // give().
    if (out != nullptr && out->version != kVersion) return Status::kWrongVersion;
    MemoryRecord memory = device.memory();
    return give({kVersion, memory.total, 0, memory.free, memory.used}, out);
  });
}

EMULATOR_EXPORT Status nvmlDeviceGetComputeMode(Handle handle, int* out) {
  constexpr int kDefault = 0;
  constexpr int kExclusiveProcess = 3;
  return on_device("nvmlDeviceGetComputeMode", handle, [&](const Device& device) {
    return give(device.gpu.exclusive ? kExclusiveProcess : kDefault, out);
  });
}

EMULATOR_EXPORT Status nvmlDeviceGetComputeRunningProcesses_v3(Handle handle, unsigned* count,
                                                               ProcessRecord* out) {
  return on_device("nvmlDeviceGetComputeRunningProcesses", handle, [&](const Device& device) {
    std::vector<ProcessRecord> records;
    for (const Usage& process : device.ledger.usage(device.index)) {
      // An account outlasts what it held, so one with neither bytes nor a context is left out. A
      // context that holds no memory still counts as running.
      if (process.bytes == 0 && process.context_since_ns == 0) continue;
      records.push_back({.pid = static_cast<unsigned>(process.pid),
                         .bytes = static_cast<std::uint64_t>(process.bytes)});
    }
    return give_list(records, out, count);
  });
}

EMULATOR_EXPORT Status nvmlDeviceGetProcessUtilization(Handle handle, UtilizationRecord* out,
                                                       unsigned* count, std::uint64_t since_us) {
  return on_device("nvmlDeviceGetProcessUtilization", handle, [&](const Device& device) {
    // Wall-clock time, unlike the ledger's own stamps, to compare with the caller's `since_us`.
    std::uint64_t now_us =
        std::chrono::system_clock::now().time_since_epoch() / std::chrono::microseconds(1);
    std::vector<UtilizationRecord> records;
    for (const Usage& process : device.ledger.usage(device.index)) {
      // Each sample bears the present time, so `since_us` drops them only when it lies in the
      // future.
      if (process.utilization == 0 || now_us < since_us) continue;
      records.push_back({.pid = static_cast<unsigned>(process.pid),
                         .time_us = now_us,
                         .compute = static_cast<unsigned>(process.utilization)});
    }
    // No samples is an error here, and `count` stays as it was; the list of running processes
    // instead succeeds with a count of zero.
    return records.empty() ? Status::kNotFound : give_list(records, out, count);
  });
}
