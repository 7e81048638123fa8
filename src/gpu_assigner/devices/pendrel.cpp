// gpu_assigner.pendrel: the model of a GPU, and the finders of local and remote ones.

#include "gpu_assigner/devices/accounting.h"
#include "gpu_assigner/devices/local_devices.h"
#include "gpu_assigner/devices/remote_devices.h"

namespace gpu_assigner {
namespace {

using namespace interop;

// A remote assigner does not say what a process keeps on its GPUs, so this is assumed.
constexpr Bytes kResidentMemoryOfProcess = Bytes{1} << 30;

// A getter that returns one attribute. The name is a literal, so its string is made only once.
auto field(AttributeName name) {
  // The attribute is read from the object at each call, so a property shows the current value, and
  // reading one that `__init__` has not yet set raises AttributeError.
  return [name](nb::handle self) -> nb::object { return self.attr(name.object()); };
}

// Worked out at each read, so there is no third counter to keep in step: 24 GiB in total with 16
// GiB free gives 8 GiB used.
Bytes used_memory(const Device& self) { return self.total_memory() - self.free_memory(); }

// The comparison is exact. A single byte still counted as taken makes the device not free, so
// releases have to give back just what allocations took.
bool is_free(const Device& self) { return self.free_memory() == self.total_memory(); }

// Names the GPU to an assigner: `remote::update_actual_free_memory` sends this message to say
// which device it asks about.
nb::object to_gpu_info(const DeviceFields& self) {
  pb::GPUInfo message(pb::type("GPUInfo")());
  message.set_gpu_uuid(self.own_uuid());
  self.copy_to(message, {"bus_id"});
  return message;
}

nb::object to_pb2_gpu_device(const DeviceFields& self) {
  nb::object message = pb::type("GPUDevice")();
  // The memory figure here is the accounted `free_memory`, not the measured `actual_free_memory`.
  self.copy_to(message, {"name", "uuid", "index", "bus_id", "total_memory", "free_memory"});
  return message;
}

// The declarations that the base class and both kinds of device have in common.

template <class Init, class... Leading>
void def_init(Class& device, Init init, const Leading&... leading) {
  // `leading` goes before the common parameters, so a child's own parameter comes first in the
  // Python signature, in the order of its C++ function. The base class uses the same pack for its
  // docstring.
  device.def("__init__", init, leading..., arg("name", "str"), arg("uuid", "str"),
             arg("index", "int"), arg("bus_id", "str"), arg("total_memory", "int"),
             returns("None"));
}

template <class Allocate, class Release>
void def_allocate_and_release(Class& device, Allocate allocate, Release release) {
  // Neither parameter has a default, so a Python caller passes both, with None where it has no
  // figure. The C++ side receives None as an empty optional.
  const Parameter peak = arg("peak_memory_usage", "Optional[int]");
  const Parameter resident = arg("resident_memory", "Optional[int]");
  device
      .def("allocate", allocate, peak, resident, returns("None"), doc("Allocate this GPU device."))
      .def("release", release, peak, resident, returns("None"), doc("Release this GPU device."));
}

// `extras` apply to the query alone. The base class passes `abstract` there, which leaves
// `release_resident_memory` a concrete method that children can reach through `super`.
template <class Release, class Query, class... QueryExtras>
void def_resident_memory(Class& device, Release release, Query query,
                         const QueryExtras&... extras) {
  device
      .def("release_resident_memory", release, arg("resident_memory", "int"), returns("None"),
           doc("Release resident memory on this GPU device."))
      .def("get_resident_memory_of_proc", query, arg("pid", "int"), returns("int"),
           doc("Get resident memory of the process on the GPU device."), extras...);
}

template <class Update>
void def_measured_allocation(Class& device, Update update) {
  using Amount = std::optional<Bytes>;
  // The property returns the figure last stored and measures nothing itself. Whoever needs a fresh
  // one calls `update_actual_free_memory` first.
  device.property("actual_free_memory", field("_actual_free_memory"), returns("int"))
      .def("update_actual_free_memory", update, returns("None"));
  // The handle is captured before `create` has made the class, which works because it is used only
  // once a method runs.
  def_allocate_and_release(
      device,
      [kind = device.handle()](const DeviceFields& self, Amount peak, Amount resident) {
        // `super` starts from the class being declared, not from the type of `self`. With the
        // latter, an object of a further subclass would find this same method again and recurse
        // without end.
        measured::allocate(self, super(kind, self), peak, resident);
      },
      [kind = device.handle()](const DeviceFields& self, Amount peak, Amount resident) {
        measured::release(self, super(kind, self), peak, resident);
      });
}

// Only the query differs between the two kinds of device: the local one asks NVML, the remote one
// answers with a constant.
template <class Query>
void def_measured_resident_memory(Class& device, Query query) {
  def_resident_memory(
      device,
      [kind = device.handle()](const DeviceFields& self, Bytes resident) {
        measured::release_resident(self, super(kind, self), resident);
      },
      query);
}

// Declares the abstract base. Python refuses to make an object of a child until it defines
// `actual_free_memory`, `update_actual_free_memory`, `address` and `get_resident_memory_of_proc`,
// so a new kind of device needs all four.
ClassHandle declare_gpu_device() {
  const decorated abstract(global("abstractmethod"));
  // The body of the abstract members that take only `self`. It returns None if a child calls it
  // through `super`.
  const auto nothing = [](nb::handle /*self*/) {};

  Class device("GPUDevice", {global("ABC")});
  device.annotate("_name", "str")
      .annotate("_uuid", "str")
      .annotate("_index", "int")
      .annotate("_bus_id", "str");
  // Annotations give these names a type but no value; the values come from `__init__`.
  for (const char* name : {"_total_memory", "_free_memory", "_resident_memory", "_job_count"}) {
    device.annotate(name, "int");
  }
  def_init(device, &DeviceFields::init, doc("Initialize this GPU device."));
  device.def("__str__", field("_uuid"), returns("str"), doc("Return the uuid of this GPU device."))
      .property("name", field("_name"), returns("str"), doc("Return the name of this GPU device."))
      .property("uuid", field("_uuid"), returns("str"), doc("Return the uuid of this GPU device."))
      .property("index", field("_index"), returns("int"),
                doc("Return the index of this GPU device."))
      .property("gpu_uuid", field("_uuid"), returns("str"),
                doc("Return the uuid of this GPU device."))
      .property("total_memory", field("_total_memory"), returns("int"),
                doc("Return the total memory of this GPU device."))
      .property("used_memory", used_memory, returns("int"),
                doc("Return the current used memory of this GPU device."))
      .property("free_memory", field("_free_memory"), returns("int"),
                doc("Return the current free memory of this GPU device."))
      .property("resident_memory", field("_resident_memory"), returns("int"),
                doc("Return the current resident memory of this GPU device."))
      .property("is_free", is_free, returns("bool"),
                doc("Return True if GPU device is free, otherwise False."))
      .property("job_count", field("_job_count"), returns("int"),
                doc("Return the job count using this GPU device."))
      .def("to_gpu_info", to_gpu_info, returns("pb2.GPUInfo"), doc("Cast to pb2.GPUInfo."))
      .def("to_pb2_gpu_device", to_pb2_gpu_device, returns("pb2.GPUDevice"),
           doc("Cast to pb2.GPUDevice."))
      .property("actual_free_memory", nothing, abstract, returns("int"),
                doc("Return the actual free memory of this GPU device\n\n"
                    "Should be implemented at child classes"))
      .def("update_actual_free_memory", nothing, abstract, returns("None"),
           doc("Update the actual free memory of this GPU device\n\n"
               "Should be implemented at child classes"))
      .property("address", nothing, abstract, returns("str"),
                doc("abstract method for getting the network address of the gpu"));
  // The base class keeps the accounts by prediction. Both children override this pair with the
  // measured versions, which are given a `super` through which these remain reachable.
  def_allocate_and_release(device, predicted::allocate, predicted::release);
  // Unlike its release counterpart, this method is not overridden by the children, so both use the
  // predicted version as it stands.
  device.def("allocate_resident_memory", predicted::allocate_resident,
             arg("resident_memory", "int"), returns("None"),
             doc("Allocate resident memory on this GPU device."));
  def_resident_memory(
      device, predicted::release_resident, [](nb::handle /*self*/, nb::handle /*pid*/) {},
      abstract);
  const ClassHandle created = device.create();
  // This needs the finished class, so it has to follow `create`.
  DeviceFields::remember_own_properties(defined_class(created));
  return created;
}

void declare_local_device(ClassHandle base) {
  Class device("NvGPUDevice", {defined_class(base)});
  device.doc("Nvidia GPU Device")
      .annotate("_actual_free_memory", "int")
      .annotate("_handle", "pynvml.c_nvmlDevice_t")
      .annotate("_address", "str");
  def_init(device, local::init_device);
  def_measured_allocation(device, local::update_actual_free_memory);
  def_measured_resident_memory(device, local::resident_memory_of_process);
  // `local::init_device` and the finder go through this handle, so it must be set before the first
  // local device is made.
  local::device_class = device.property("address", field("_address"), returns("str")).create();
}

void declare_remote_device(ClassHandle base) {
  Class device("RemoteGPUDevice", {defined_class(base)});
  device
      .doc(
          "Remote GPU Device\n\n    TODO: Redesign the class hierarchies to eliminate duplicated "
          "codes with NvGPUDevice\n    ")
      .annotate("_actual_free_memory", "int")
      .annotate("_client", "Client")
      .annotate("_address", "str");
  // Python callers pass `client` first, as `remote::init_device` takes it right after `self`.
  def_init(device, remote::init_device, arg("client", "Client"));
  def_measured_allocation(device, remote::update_actual_free_memory);
  device.property("address", field("_address"), returns("str"));
  // The process id is ignored: the answer is 1 << 30 = 1073741824 bytes, or 1 GiB, for any
  // process.
  def_measured_resident_memory(
      device, [](nb::handle /*self*/, nb::handle /*pid*/) { return kResidentMemoryOfProcess; });
  remote::device_class = device.create();
}

void declare_finders() {
  // `local::Finder` calls the two static methods by these names on the Python object, so a
  // subclass can replace them, and a rename here has to be made there too.
  local::finder_class =
      Class("Pendrel")
          .doc("A class for finding GPUs on the system")
          .def("__init__", local::init_finder, arg("gpu_list", "list[int] | None") = nb::none(),
               returns("None"),
               doc("Constructor of Pendrel\n\nArgs:\n    gpu_list: Indices of GPUs to find.\n"
                   "        `None` specifies all device on the system."))
          .def("find_devices", local::find_devices, returns("list[GPUDevice]"),
               doc("Find GPU devices on the system"))
          .static_method("_query_device_count", local::query_device_count, returns("int"))
          .static_method("_find_devices_nvml", local::find_by_index, arg("indices", "list[int]"),
                         returns("list[NvGPUDevice]"))
          .create();

  // The handle that `create` returns is dropped, since no method of this class calls `super`.
  Class("RemotePendrel")
      .doc("A class for finding GPUs on remote systems")
      .annotate("_addr", "str")
      .annotate("_port", "int")
      .annotate("_client", "Client")
      .def("__init__", remote::init_finder, arg("addr", "str"), arg("port", "int"), returns("None"))
      .def("find_devices", remote::find_devices, returns("list[RemoteGPUDevice]"))
      .create();
}

}  // namespace

// The order matters. The declarations look up `ABC` and `abstractmethod` among the module's
// globals, so the imports come first; names such as `new_client` and `socket` are looked up only
// when a remote finder or device is made.
INTEROP_MODULE(pendrel, m) {
  m.import("pynvml");
  m.import("atexit");
  m.import("socket");
  m.import_from("typing", {"Optional"});
  m.import_from("logging", {"getLogger"});
  m.import_from("abc", {"ABC", "abstractmethod"});
  m.import_from("gpu_assigner.client", {"new_client", "Client"});
  m.import("gpu_assigner.proto.nolwen", "pb2");
  m.add_logger("_logger");

  // The base class has to exist before the two children that name it as their base.
  const ClassHandle gpu_device = declare_gpu_device();
  declare_local_device(gpu_device);
  declare_remote_device(gpu_device);
  declare_finders();
  m.def("main", local::list_devices, returns("None"));

  // Runs only when the module is started as a script, not when it is imported. It stays last so
  // that the classes and their handles are in place by then.
  if (global<std::string>("__name__") == "__main__") local::list_devices();
}

}  // namespace gpu_assigner
