// gpu_assigner.scheduler: the base of the scheduling policies, their clock and their requests.

#include "gpu_assigner/requests.h"

namespace gpu_assigner {
namespace {

using namespace interop;

// The methods of the Python class Scheduler, written against the same view that drivers use. The
// state lives in the Python object's attributes, so a subclass has to run this constructor before
// it relies on them.
struct SchedulerFields : Scheduler {
  using Scheduler::Scheduler;

  // The GPUs are copied into a list of the policy's own, so any iterable will do, and later
  // changes to the caller's collection do not reach the policy. The clock goes under the name that
  // Scheduler::set_clock later overwrites.
  void init(nb::handle config, nb::handle gpus, nb::handle clock) const {
    set("_config", config);
    set("_all_gpu_devices", Devices::copy_of(gpus));
    set("_clock", clock);
    set("_logger", logger());
  }
  // Hands out the policy's own list, not a copy, so a caller that changes it changes the policy.
  nb::object own_gpu_devices() const { return get("_all_gpu_devices"); }
};

// With GPUs at addresses a, b, a and the first one excluded, node a gives the third alone, and
// node None gives the second and third. The result is a new list, empty if nothing matches, so the
// caller may alter it.
nb::list filter_by_node(nb::handle /*self*/, nb::handle node, const Iterable<Device>& gpus,
                        const Collection<Device>& excluded) {
  nb::list found;
  for (const Device& gpu : gpus) {
    // The None test must come first, since None is the default and cannot be searched. GPUs are
    // looked up in excluded once for each candidate, so a set is quicker than a long list.
    if (!excluded.is_none() && excluded.contains(gpu)) continue;
    // None is also the key under which a request without a mapping keeps its count, so its nodes
    // can be passed here as they are.
    if (node.is_none() || equal(gpu.address(), node)) found.append(gpu);
  }
  return found;
}

void declare_clocks() {
  // The base has to be created first, because the real clock names it as its parent. Its getter
  // has an empty body: as the property is abstract, Python refuses to make an instance of a class
  // that does not override it.
  const ClassHandle clock = Class("SchedulerClock", {global("ABC")})
                                .doc("The time as a policy sees it.")
                                .property(
                                    "time", [](nb::handle /*self*/) {},
                                    decorated(global("abstractmethod")), returns("float"))
                                .create();

  // Only the difference between two readings means anything, so do not store one as a date or
  // compare it with another machine's.
  Class("RealTimeClock", {defined_class(clock)})
      .doc("Seconds since an arbitrary moment. Setting the system's date does not move it.")
      .property(
          "time", [](nb::handle /*self*/) { return global("monotonic")(); }, returns("float"))
      .create();
}

// Binds the methods of the two request views to Python names. Some differ: complete is book on an
// allocation and unbook on a release. The views in scheduler.h call these Python names, so a
// rename here must be made there too.
void declare_requests() {
  using Allocate = AllocateRequestFields;
  // The arguments of __init__ pair up by position with the parameters of
  // AllocateRequestFields::init. Callers can pass only the job and the count by position; the rest
  // need their names, which keeps the two optional mappings from being mixed up.
  Class("GPUAllocateRequest")
      .doc(
          "One job's request for GPUs.\n\n"
          "gpu_count_by_node maps host addresses to GPU counts; without it any host will do.\n"
          "resident_memory maps GPUs to the bytes that the job keeps there, and is read live.\n"
          "history holds, for each process of the job, the GPUs that it has used.\n"
          "on_complete is called with the request once it has its GPUs.")
      .def("__init__", &Allocate::init, arg("job_uuid", "str"),
           arg("required_gpu_count", "int") = 1,
           keyword_only("gpu_count_by_node", "Mapping[str, int] | None") = nb::none(),
           keyword_only("execution_time", "float | None").unchecked() = nb::none(),
           keyword_only("peak_memory_usage", "int | None") = nb::none(),
           keyword_only("allow_sharing", "bool") = false,
           keyword_only("resident_memory", "Mapping[GPUDevice, int] | None") = nb::none(),
           keyword_only("history", "Sequence[Container[GPUDevice]] | None") = nb::none(),
           keyword_only("on_complete", "Callable | None") = nb::none(), returns("None"))
      .def("__str__", &Allocate::describe, returns("str"))
      .property("nodes_requiring_gpus", &Allocate::list_nodes, returns("list[str | None]"))
      .def("required_gpu_count_on_node", &Allocate::count_on_node, arg("node"), returns("int"))
      .def("resident_memory_of", &Allocate::look_up_resident_memory, arg("gpu_device", "GPUDevice"),
           returns("int"))
      .def("is_contained_in_history", &Allocate::look_up_history, arg("index", "int"),
           arg("gpu_device", "GPUDevice"), returns("bool | None"),
           doc("Whether that process has used the GPU; None if the job has no history."))
      .def("complete", &Allocate::book, arg("gpu_devices", "list[GPUDevice]"), arg("time"),
           returns("None"), doc("Take the GPUs, and book the job and its memory on them."))
      .create();

  // The None set on the class is what an instance shows as released_time until complete sets a
  // value of its own, which then hides it.
  Class("GPUReleaseRequest")
      .doc("Gives back the GPUs that a completed GPUAllocateRequest holds.")
      .attribute("released_time", nb::none())
      .def("__init__", &ReleaseRequestFields::init, arg("grant", "GPUAllocateRequest"),
           returns("None"))
      .def("complete", &ReleaseRequestFields::unbook, arg("time"), returns("None"),
           doc("Take the job and its memory off the GPUs' books."))
      .create();
}

void declare_scheduler() {
  // One marker serves the four methods that a policy must supply. A subclass that leaves out any
  // of them cannot be instantiated.
  const decorated abstract(global("abstractmethod"));
  // An empty body for the three abstract methods that take a request. It returns None, so an
  // override gains nothing from calling it through super.
  const auto takes_request = [](nb::handle /*self*/, nb::handle /*request*/) {};
  const Parameter allocation = arg("request", "GPUAllocateRequest");

  // The base supplies the state and the filter by host; queueing and choosing are left to the
  // policy. Nothing here takes a lock, hence the demand for one call at a time.
  Class("Scheduler", {global("ABC")})
      .doc("The base of every policy. Its driver must make one call at a time.")
      .def("__init__", &SchedulerFields::init, arg("config", "Config"),
           arg("all_gpu_devices", "Iterable[GPUDevice]"), arg("clock", "SchedulerClock"),
           returns("None"))
      .property("all_gpu_devices", &SchedulerFields::own_gpu_devices, returns("list[GPUDevice]"))
      .def("filter_gpu_devices_by_node", filter_by_node, arg("node"), arg("gpu_devices"),
           arg("excluded") = nb::none(), returns("list[GPUDevice]"),
           doc("The GPUs whose address is `node`, in the given order. None matches any."))
      .def("handle_allocate_request", takes_request, allocation, abstract, returns("bool"),
           doc("Queue the request, or return False to refuse it."))
      .def("cancel_allocate_request", takes_request, allocation, abstract, returns("None"),
           doc("Take a waiting request out of the queue."))
      .def("handle_release_request", takes_request, arg("request", "GPUReleaseRequest"), abstract,
           returns("None"), doc("Take GPUs back."))
      .def(
          "do_schedule", [](nb::handle /*self*/) {}, abstract, returns("None"),
          doc("Serve the requests that can be served now."))
      .create();
}

}  // namespace

// The imports must come before the declarations, which look up ABC and abstractmethod among the
// module's globals while they build the classes. The name monotonic is looked up at each reading
// of the clock instead.
INTEROP_MODULE(scheduler, m) {
  m.doc("The base of the scheduling policies, their clock and their requests.");
  m.import_from("abc", {"ABC", "abstractmethod"});
  m.import_from("time", {"monotonic"});
  m.add_logger();

  declare_clocks();
  declare_requests();
  declare_scheduler();
}

}  // namespace gpu_assigner
