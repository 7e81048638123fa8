/*
 * Finds this host's GPUs through NVML and keeps each one's measured memory figures. A finder must
 * be made first, since that initializes NVML, on which the later queries depend. find_devices()
 * settles the indices, and each GPU's facts become a Python device, whose init_device() looks the
 * GPU up again by UUID and stores the handle for later readings. NVML errors in those readings and
 * in the initialization are logged, while those met in finding or building devices reach the
 * caller.
 */
#include "gpu_assigner/devices/local_devices.h"

#include "gpu_assigner/devices/nvml.h"
#include "gpu_assigner/devices/process_memory.h"

namespace gpu_assigner::local {
namespace {

using namespace interop;

constexpr const char* kLoopback = "127.0.0.1";

// The module's own binding, looked up at each use, so that replacing it takes effect.
Nvml own_nvml() { return Nvml(global("pynvml")); }

// The module `atexit`, as the module has bound it: replacing it takes effect, so that a program
// can keep NVML from being shut down at exit.
struct AtExit : View {
  using View::View;
  void add(nb::handle hook) const { call("register", hook); }
};

nb::object describe_device(const Nvml& nvml, nb::handle gpu) {
  // A braced list, unlike a call's arguments, is evaluated in order.
  const std::vector<nb::object> facts = {nvml.name(gpu), nvml.uuid(gpu), nvml.index(gpu),
                                         nvml.bus_id(gpu), nvml.total_memory(gpu)};
  // The facts are spread as positional arguments, so their order must match the parameters of
  // init_device().
  return defined_class(device_class)(*to_python(facts));
}

// Many containers give a host a name that does not resolve. Its GPUs are still there, and only
// this host reaches them by this address.
std::string host_address() {
  const auto socket = global<SocketModule>("socket");
  const std::string name = socket.host_name();
  return try_except(
      [&] { return socket.address_of_host(name); }, PyExc_OSError,
      [&](nb::handle error) {
        // Runs for each device made, so the flag limits the warning to one per process: eight GPUs
        // still log it once.
        static bool has_warned = false;
        if (!std::exchange(has_warned, true)) {
          logger().warning("Cannot resolve this host's name {!r} ({}); its GPUs get the address {}",
                           name, error, kLoopback);
        }
        return std::string(kLoopback);
      });
}

}  // namespace

void init_device(const Gpu& self, nb::handle name, nb::handle uuid, nb::handle index,
                 nb::handle bus_id, nb::handle total_memory) {
  // Must come first: it sets the UUID and the total memory that the next lines read.
  super(device_class, self).attr("__init__")(name, uuid, index, bus_id, total_memory);
  // A starting value, which holds until the first measurement or booking.
  self.set_actual_free_memory(self.total_memory());
  self.set_nvml_handle(own_nvml().by_uuid(self.own_uuid()));
  self.set_address(host_address());
}

// If the reading fails, the previous figure stays in place.
void update_actual_free_memory(const Gpu& self) {
  const Nvml nvml = own_nvml();
  try_except(
      [&] {
        self.set_actual_free_memory(nvml.free_memory(self.nvml_handle()));
        logger().info("Updated GPU free memory info: GPU:{} predicted: {} actual: {}", self.uuid(),
                      self.free_memory(), self.actual_free_memory());
      },
      nvml.error_type(),
      [&](nb::handle error) {
        logger().error("Failed to get the information from '{}': NVMLError ({})", self.uuid(),
                       error);
      });
}

Bytes resident_memory_of_process(const Gpu& self, std::int64_t pid) {
  const Nvml nvml = own_nvml();
  const nb::object gpu = self.nvml_handle();
  return try_except(
      [&] {
        const ProcessMemory memory = memory_of_process(nvml, gpu, self.uuid(), pid);
        // Without a figure for the process, the memory in use on the whole GPU stands in, which
        // may include other processes. A known process without a byte count gives 0, as does an
        // NVML error below.
        return memory.is_known ? memory.bytes.value_or(0) : nvml.memory_in_use(gpu);
      },
      nvml.error_type(),
      [&](nb::handle error) -> Bytes {
        logger().error("Failed to get the memory in use on '{}': NVMLError ({})", self.uuid(),
                       error);
        return 0;
      });
}

void init_finder(const Finder& self, nb::handle gpu_list) {
  // Set before NVML is touched, so the finder keeps its list even if the initialization fails.
  self.set_gpu_list(gpu_list);
  const Nvml nvml = own_nvml();
  try_except(
      [&] {
        nvml.init();
        // Registered only once init() has succeeded, so a failed initialization leaves no shutdown
        // behind.
        global<AtExit>("atexit").add(function(
            "Pendrel.__init__.<locals>._cleanup_nvml", [] { own_nvml().shutdown(); },
            returns("None")));
      },
      nvml.error_type(),
      [](nb::handle error) { logger().error("Failed nvml initialization: NVMLError {}", error); });
}

nb::object find_devices(const Finder& self) {
  nb::object indices = self.gpu_list();
  // None and an empty list both mean every GPU: with two of them the indices become [0, 1]. The
  // count and the lookup are called through `self`.
  if (!truth(indices)) indices = List<>::copy_of(builtin("range")(self.query_device_count()));
  return List<>::copy_of(self.find_by_index(indices));
}

std::int64_t query_device_count() { return own_nvml().device_count(); }

// Keeps the order given, and a repeated index yields a second device. One failing lookup raises,
// and no partial list is returned.
nb::list find_by_index(const nb::list& indices) {
  const Nvml nvml = own_nvml();
  nb::list devices;
  for (const nb::handle index : indices)
    devices.append(describe_device(nvml, nvml.by_index(index)));
  return devices;
}

void list_devices() {
  const nb::object to_json = import_from("google.protobuf.json_format", "MessageToJson");
  std::vector<pb::GPUInfo> gpus;
  // All devices are converted before the first is printed, so a failure here leaves no partial
  // output.
  for (const Device& device : DeviceFinder(defined_class(finder_class)()).find_devices()) {
    gpus.push_back(device.to_gpu_info());
  }
  for (const pb::GPUInfo& gpu : gpus) {
    // Without this option the JSON would leave out fields that hold their default, such as a zero.
    print_line("{}", to_json(gpu, "always_print_fields_with_no_presence"_a = true));
  }
}

}  // namespace gpu_assigner::local
