// morvane.pytorch: the allocator for a PyTorch program of one process.

#include "morvane/frameworks/measured_memory.h"
#include "morvane/frameworks/torch_allocator.h"
#include "morvane/frameworks/torch_checkpoint.h"
#include "morvane/frameworks/torch_state_movers.h"
#include "morvane/private_paths.h"

namespace morvane {
namespace {

using namespace interop;

ClassHandle pytorch_morvane;

struct Self : TorchAllocator {
  using TorchAllocator::TorchAllocator;

  Allocator base() const { return Allocator(super(pytorch_morvane, *this)); }
  bool has_device_id() const { return !get("last_gpu_id").is_none(); }
  // Between phases a GPU that was given back may already be another job's.
  bool is_on_gpu() const { return truth(global("is_gpu")(last_gpu_id())) && !gpu_given_back(); }
  std::string checkpoint_fname() const { return get<std::string>("checkpoint_fname"); }
  void set_checkpoint_fname(const std::string& path) const { set("checkpoint_fname", path); }

  // In restart mode a process on the CPU lies between any two GPU phases. It has no CUDA generator,
  // so it passes on the states that it read.
  std::optional<checkpoint::Entries> inherited_cuda_states() const {
    return as<std::optional<checkpoint::Entries>>(nb::getattr(*this, "_cuda_states", nb::none()));
  }

  // Without restart mode the process sees every GPU, each with a generator of its own, where the
  // program has one: so the GPU granted takes the state of the GPU that the job last held, as it is
  // then, with whatever the program has seeded since. At the first grant it is the current
  // device's, which the program's seeding reached.
  void take_cuda_generator_to(const Device& gpu) const {
    const nb::object last = nb::getattr(*this, "_cuda_generator_device", nb::none());
    const nb::object source = last.is_none() ? to_python(cuda().current_device()) : last;
    if (!source.equal(to_python(gpu.index()))) {
      cuda().set_rng_state(cuda().rng_state(source), gpu);
    }
  }
  void keep_cuda_generator_of(const Device& gpu) const {
    set("_cuda_generator_device", to_python(gpu.index()));
  }

  // A process that hands over as a phase begins is started again from where it last resumed, and
  // runs what came after that point once more: its draws too. So it must find the generators as
  // they were there, not as they are now.
  void mark_resume_point() const { set("_resume_generators", checkpoint::host_generator_states()); }
  std::optional<checkpoint::Entries> generators_to_save() const {
    if (!truth(nb::getattr(*this, "_beginning_phase", nb::bool_(false)))) return std::nullopt;
    return as<std::optional<checkpoint::Entries>>(
        nb::getattr(*this, "_resume_generators", nb::none()));
  }
  nb::object state_dict_as_set() const { return get("state_dict"); }
  // The program may have set it to None.
  std::optional<checkpoint::Entries> variables() const {
    return as<std::optional<checkpoint::Entries>>(state_dict());
  }

  // Takes the five results of `checkpoint::load`.
  void adopt(const List<>& restored) const {
    const Dict<> entries(restored[4]);
    set("models", restored[0]);
    set("optimizers", restored[1]);
    set("schedulers", restored[2]);
    set("state_dict", restored[3]);
    set("_cuda_states", checkpoint::cuda_states_in(entries));
    std::optional<std::int64_t> measured = measured_memory::load(tmp_dir());
    if (!measured) measured = take_measurement_of_earlier_version(Dict<>(restored[3]));
    // One that this process made itself is newer.
    if (!last_memory_usage()) set_last_memory_usage(measured);
  }

  // A version before kept it among the variables, as "memory_usage", and allowed no variable of
  // that name. A job whose checkpoint it wrote goes on with the measurement, not with a variable
  // that the program never set.
  static std::optional<std::int64_t> take_measurement_of_earlier_version(const Dict<>& variables) {
    const nb::str key("memory_usage");
    const auto value = variables.find(key);
    if (!value || !PyLong_CheckExact(value->ptr())) return std::nullopt;
    variables.erase(key);
    return as<std::int64_t>(*value);
  }
};

// A server of another machine, or one that sees other GPUs, grants a GPU that is not this job's.
[[noreturn]] void refuse_unseen_gpu(const std::string& gpu_uuid, const std::string& visible) {
  const List<> server(global("get_config_server_addr_port")());
  raise(
      PyExc_RuntimeError,
      "The server granted GPU {}, which this job cannot see (CUDA_VISIBLE_DEVICES={}): KIV_SERVER "
      "names {}:{}, which may be the server of another machine",
      gpu_uuid, visible, server[0], server[1]);
}

std::int64_t get_gpu_idx(const std::string& gpu_uuid) {
  const auto visible = as<std::string>(global("get_inherited_gpu_id")());
  std::int64_t index = 0;
  for (std::size_t start = 0; start <= visible.size(); ++index) {
    const std::size_t end = std::min(visible.find(',', start), visible.size());
    if (std::string_view(visible).substr(start, end - start) == gpu_uuid) return index;
    start = end + 1;
  }
  refuse_unseen_gpu(gpu_uuid, visible);
}

void init(const Self& self, nb::handle model, nb::handle optimizer, nb::handle scheduler,
          nb::handle device, nb::handle num_request_gpu, nb::handle is_primary) {
  self.base().init(model, optimizer, scheduler, device, num_request_gpu, is_primary);
  self.set_checkpoint_fname(self.tmp_dir() + "/checkpoint.bin");
}

Device get_device(const Self& self) {
  assert_that(self.has_device_id());
  if (!self.is_on_gpu()) {
    logger().debug("Running on the CPU");
    return Device::named("cpu");
  }
  const std::int64_t index = get_gpu_idx(self.last_gpu_id());
  logger().debug("Running on the GPU {}", index);
  return Device::named(format("cuda:{}", index));
}

// The program may have set the registered objects to anything: what the module's own functions
// would refuse, the allocator refuses in the same words.
void require_list(const char* function, const char* name, nb::handle value) {
  if (!nb::isinstance<nb::list>(value)) {
    raise(PyExc_TypeError, "{}() argument {!r} must be list, not {}", function, name,
          class_name(value));
  }
}

void require_registered_lists(const Self& self, const char* function) {
  require_list(function, "models", self.models());
  require_list(function, "optimizers", self.optimizers());
  require_list(function, "schedulers", self.schedulers());
}

// Checked at each use: the directory may have been swapped since the allocator was made.
void save_checkpoint(const Self& self) {
  require_registered_lists(self, "save_checkpoint");
  if (const nb::object variables = self.state_dict_as_set();
      !variables.is_none() && !nb::isinstance<nb::dict>(variables)) {
    raise(PyExc_TypeError, "save_checkpoint() argument 'state_dict' must be dict, not {}",
          class_name(variables));
  }
  private_paths::checkpoint_directory(self.tmp_dir(), true);
  checkpoint::save(self.checkpoint_fname(), self.models(), self.optimizers(), self.schedulers(),
                   self.variables(), self.inherited_cuda_states(), self.generators_to_save());
  measured_memory::save(self.tmp_dir(), self.last_memory_usage());
}

nb::object one_size_list_to_single_value(const List<>& list) {
  return list.size() == 1 ? list.front() : nb::object(list);
}

nb::tuple load_checkpoint(const Self& self) {
  nb::object entries = nb::none();
  private_paths::checkpoint_directory(self.tmp_dir(), false);
  if (path::exists(self.checkpoint_fname())) {
    require_registered_lists(self, "load_checkpoint");
    const List<> restored(checkpoint::load(self.checkpoint_fname(), self.models(),
                                           self.optimizers(), self.schedulers()));
    self.adopt(restored);
    entries = restored.back();
  }
  self.mark_resume_point();
  return nb::make_tuple(one_size_list_to_single_value(self.models()),
                        one_size_list_to_single_value(self.optimizers()),
                        one_size_list_to_single_value(self.schedulers()), entries);
}

void move_state_to(const Self& self, nb::handle device) {
  for (const Model& model : Iterable<Model>(self.models())) model.move_to(device);
  for (const nb::object& optimizer : self.optimizers()) optimizer_to(optimizer, device);
  for (const nb::object& scheduler : self.schedulers()) scheduler_to(scheduler, device);
}

void move_models_to_device(const Self& self) { self.move_state_to(self.device()); }

Tensor move_tensor_to_device(const Self& self, const Tensor& tensor) {
  return tensor.to(self.device());
}

void take_cuda_generator(const Self& self) {
  if (const Device device = self.device(); !self.use_restart() && device.is_cuda()) {
    self.take_cuda_generator_to(device);
  }
}

void keep_cuda_generator(const Self& self) {
  if (!self.use_restart() && self.is_on_gpu()) self.keep_cuda_generator_of(self.device());
}

void on_device_begin(const Self& self, const nb::dict& options) {
  self.set_beginning_phase(true);
  try_finally([&] { self.base().begin_phase(**options); },
              [&] { self.set_beginning_phase(false); });
  self.take_cuda_generator();
  self.move_models_to_device();
}

void on_device_end(const Self& self, nb::handle release_policy) {
  self.keep_cuda_generator();
  if (!self.use_restart() && equal(release_policy, always_release()) && self.is_on_gpu()) {
    self.move_state_to(Device::named("cpu"));
  }
  self.base().end_phase("release_policy"_a = release_policy);
  // A later hand-over starts the program again with what comes after this phase.
  self.mark_resume_point();
}

// Leaves on the GPU only the process's context.
void cleanup_device_resource(nb::handle /*self*/) {
  cuda().clear_blas_workspaces();
  cuda().empty_cache();
}

void declare_functions(const Module& m) {
  m.def("save_checkpoint", checkpoint::save, arg("fname", "str"), arg("models", "list[Module]"),
        arg("optimizers", "list[Optimizer]") = nb::list(),
        arg("schedulers", "list[LRScheduler]") = nb::list(),
        arg("state_dict", "Optional[dict]") = nb::none(),
        keyword_only("inherited_cuda_states", "Optional[dict]") = nb::none(),
        keyword_only("host_generators", "Optional[dict]") = nb::none(), returns("None"),
        doc("Write a checkpoint file. If that fails, the earlier file is still there."));
  m.def("load_checkpoint", checkpoint::load, arg("fname", "str"), arg("models", "list[Module]"),
        arg("optimizers", "list[Optimizer]"), arg("schedulers", "list[LRScheduler]"),
        returns("tuple"), doc("Restore the objects and the random generators from a checkpoint."));
  m.def("optimizer_to", optimizer_to, arg("optim", "Optimizer"), arg("device", "torch.device"),
        returns("None"));
  m.def("scheduler_to", scheduler_to, arg("sched", "LRScheduler"), arg("device", "torch.device"),
        returns("None"));
  m.def("get_gpu_idx", get_gpu_idx, arg("gpu_uuid", "str"), returns("int"),
        doc("The CUDA index under which this process sees a GPU."));
}

void declare_allocator() {
  Class allocator("PyTorchMorvane", {global("Morvane")});
  allocator.doc("Lends a GPU to a PyTorch program, and moves its registered state there and back.")
      .annotate("models", "list[Module]")
      .annotate("optimizers", "list[Optimizer]")
      .annotate("schedulers", "list[LRScheduler]");
  def_constructor(allocator, init, arg("num_request_gpu", "int") = 1,
                  arg("is_primary", "bool") = true);
  allocator.def("get_device", get_device, returns("torch.device"))
      .def("save_checkpoint", save_checkpoint, recorded(), returns("None"))
      .def("load_checkpoint", load_checkpoint, recorded(), returns("tuple"),
           doc("Resume. Returns the models, optimizers and schedulers, and the checkpoint's\n"
               "entries, which are None in the job's first run."))
      .def("_move_models_to_device", move_state_to, arg("device", "torch.device"), returns("None"))
      .def("_take_cuda_generator", take_cuda_generator, returns("None"))
      .def("_keep_cuda_generator", keep_cuda_generator, returns("None"))
      .def("move_models_to_device", move_models_to_device, recorded(), returns("None"))
      .def("move_tensor_to_device", move_tensor_to_device, recorded(),
           arg("tensor_data", "torch.Tensor"), returns("torch.Tensor"))
      .def("on_device_begin", on_device_begin, recorded(), var_kwargs("kwargs", "Any"),
           returns("None"));
  def_on_device_end(allocator, on_device_end);
  pytorch_morvane =
      allocator.def("cleanup_device_resource", cleanup_device_resource, recorded(), returns("None"))
          .create({unless_switched_off()});
}

}  // namespace

INTEROP_MODULE(pytorch, m) {
  for (const char* name : {"logging", "random", "os"}) m.import(name);
  m.import_from("pathlib", {"Path"});
  m.import_from("typing", {"Any", "Optional", "TypeVar"});
  m.import("numpy", "np");
  import_torch_types(m);
  m.import_from("morvane.morvane", {"Morvane", "DeviceType", "ReleasePolicy"});
  import_allocator_support(m);
  // Looked up here at each use, so that a program or a test may replace them.
  m.import_from("morvane.env", {"get_inherited_gpu_id", "get_config_server_addr_port", "is_gpu"});
  m.add_logger();
  m.constant("T", global("TypeVar")("T"));

  declare_functions(m);
  declare_allocator();
}

}  // namespace morvane
