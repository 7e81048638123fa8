// vantor_tools.simulator.simulator: the simulation engine, and the GPUs that it lends.

#include <cmath>
#include <cstring>

#include "vantor_tools/simulator/scheduler_lender.h"
#include "vantor_tools/simulator/settings.h"

namespace vantor_tools {
namespace {

using namespace interop;

Distribution checked_time_of(const Settings& settings, const PhaseNames& phase) {
  Distribution time = settings.time_of(phase);
  if (!std::isfinite(time.mean)) {
    raise(PyExc_ValueError, "{} must be a finite number, not {}", mean_field(phase), time.mean);
  }
  // A table may leave the deviation of a single sample blank.
  if (std::isnan(time.stddev)) time.stddev = 0;
  if (time.stddev < 0 || std::isinf(time.stddev)) {
    raise(PyExc_ValueError, "{} must be finite and not negative, not {}", stddev_field(phase),
          time.stddev);
  }
  return time;
}

Workload workload_of(const Settings& settings) {
  const double earliest = settings.start_range()[0];
  const double latest = settings.start_range()[1];
  if (!std::isfinite(latest - earliest) || earliest > latest) {
    raise(PyExc_ValueError, "job_start_time_range must be a finite (min, max), not ({}, {})",
          earliest, latest);
  }

  Workload workload = {settings.njob(), settings.nepoch(), earliest, latest, {}};
  for (const PhaseNames& phase : kPhases) {
    workload.times[phase.phase] = checked_time_of(settings, phase);
  }
  return workload;
}

// Through `sys.stdout`, so that the lines stay in order with what is printed around them. They are
// ASCII (numbers, names and UUIDs in JSON), so their text is copied rather than decoded.
void print_events(std::string_view lines) {
  const nb::object text = checked(PyUnicode_New(static_cast<Py_ssize_t>(lines.size()), 127));
  std::memcpy(PyUnicode_1BYTE_DATA(text.ptr()), lines.data(), lines.size());
  builtin("print")(text, "end"_a = "");
  check_signals();
}

ClassHandle simulated_clock;

struct Simulator : View {
  using View::View;

  void init(nb::handle config, nb::handle scheduler) const {
    set("_config", config);
    set("_scheduler", scheduler);
  }

  void run() const {
    const Workload workload = workload_of(get<Settings>("_config"));
    // Drawn from `random`, so that seeding that module repeats a simulation.
    const auto seed = as<std::uint64_t>(import_from("random", "getrandbits")(63));
    const auto scheduler = get<gpu_assigner::Scheduler>("_scheduler");
    // The policy's own clock would give it real time. It gets it back, as it was, afterwards.
    const nb::object own_clock = scheduler.clock();
    const SimulatedClock clock(defined_class(simulated_clock)());
    scheduler.set_clock(clock);
    try_finally(
        [&] {
          SchedulerLender lender(scheduler, clock, workload.jobs);
          EventLog log(print_events);
          try_finally([&] { simulate(workload, seed, lender, log); }, [&] { log.flush(); });
        },
        [&] { scheduler.set_clock(own_clock); });
  }
};

ClassHandle dummy_gpu_device;

void init_dummy_device(nb::handle self, nb::handle name, nb::handle uuid, nb::handle index,
                       nb::handle capacity) {
  super(dummy_gpu_device, self).attr("__init__")(name, uuid, index, "", capacity);
}

void declare_dummy_device() {
  using gpu_assigner::Device;
  dummy_gpu_device =
      Class("DummyGPUDevice", {global("GPUDevice")})
          .doc("A GPU that exists only in a simulation. Its memory is always as predicted.")
          .def("__init__", init_dummy_device, arg("name", "str"), arg("uuid", "str"),
               arg("index", "int"), arg("capacity", "int"), returns("None"))
          .property("actual_free_memory", &Device::free_memory, returns("int"))
          .def(
              "update_actual_free_memory", [](nb::handle /*self*/) {}, returns("None"))
          .property(
              "address", [](nb::handle /*self*/) { return "localhost"; }, returns("str"))
          .def(
              "get_resident_memory_of_proc",
              [](nb::handle /*self*/, nb::handle /*pid*/) { return 0; }, arg("pid", "int"),
              returns("int"))
          .create();
}

}  // namespace

INTEROP_MODULE(simulator, m) {
  m.doc("A discrete-event simulation of jobs that borrow a GPU for each epoch.");
  m.import_from("gpu_assigner.pendrel", {"GPUDevice"});
  m.import_from("gpu_assigner.scheduler",
                {"GPUAllocateRequest", "GPUReleaseRequest", "SchedulerClock"});

  declare_dummy_device();
  simulated_clock =
      Class("SimulatedClock", {global("SchedulerClock")})
          .doc("The virtual time of a simulation, which the simulator moves on.")
          // A slot, which costs less to set and to read than an entry of the instance's dict: the
          // simulator sets it at nearly every event, and a policy reads it at every completion.
          .attribute("__slots__", nb::make_tuple("time"))
          .def(
              "__init__", [](const SimulatedClock& self) { self.set_time(0); }, returns("None"))
          .create();
  Class("Simulator")
      .doc("Simulates the settings' jobs on the scheduler's GPUs, in virtual time.")
      .def("__init__", &Simulator::init, arg("config", "Varnith"), arg("scheduler", "Scheduler"),
           returns("None"))
      .def("qistra", &Simulator::run, returns("None"),
           doc("Run one simulation, and print its events as JSON lines."))
      .create();
}

}  // namespace vantor_tools
