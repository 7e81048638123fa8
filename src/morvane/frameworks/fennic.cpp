// morvane.fennic: the allocator for the ranks of a DistributedDataParallel job. Rank 0 speaks to
// the assigner for all of them.

#include <utility>

#include "morvane/frameworks/data_parallel.h"
#include "morvane/frameworks/torch_allocator.h"
#include "morvane/private_paths.h"

namespace morvane {
namespace {

using namespace interop;

ClassHandle fennic_morvane;

// `torch.distributed`.
struct Distributed : View {
  using View::View;

  nb::object world() const { return get("group").attr("WORLD"); }
  // Every rank makes its groups in the same order. None: the default group's backends.
  nb::object new_group(const std::optional<std::string>& backend) const {
    return call("new_group", "backend"_a = backend);
  }
  void barrier(nb::handle group) const { call("barrier", "group"_a = group); }
  nb::object file_store(const std::string& path, std::int64_t ranks) const {
    return call("FileStore", path, ranks);
  }
};

Distributed distributed() { return Distributed(torch().attr("distributed")); }

struct Rank : TorchAllocator {
  using TorchAllocator::TorchAllocator;

  std::int64_t world_size() const { return get<std::int64_t>("world_size"); }
  std::int64_t rank() const { return get<std::int64_t>("rank"); }
  void set_place(std::int64_t world_size, std::int64_t rank) const {
    set("world_size", world_size);
    set("rank", rank);
  }
  void distribute_gpu_ids() const { call("distribute_gpu_ids"); }

  bool has_peers() const { return world_size() >= 2; }
  // On the CPU, since between phases a rank holds no GPU: a barrier on a device would make a
  // context, and with NCCL a communicator, on a GPU that may be another job's.
  void wait_for_peers() const {
    if (has_peers()) distributed().barrier(get("_peers"));
  }

  // NCCL keeps one communicator per device, made by all ranks together and then reused by device.
  // Ranks that change devices apart would reuse and make them out of step, and hang. So each
  // placement of the ranks on GPUs has a group of its own, and its wrappers use it.
  nb::object group_for(const List<std::string>& placement) const {
    const Dict<> groups = get<Dict<>>("_placement_groups");
    const nb::tuple key(placement);
    if (!groups.contains(key)) groups.put(key, distributed().new_group(std::nullopt));
    return groups.at(key);
  }
  nb::object placement_group() const { return nb::getattr(*this, "_placement_group", nb::none()); }
  void take_placement(const List<std::string>& placement) const {
    set("_placement_group", group_for(placement));
  }
  void make_groups() const {
    set("_peers", distributed().new_group("gloo"));
    set("_placement_groups", nb::dict());
  }
  // The groups that a wrapper may be moved off: the default one, and those of placements.
  std::vector<nb::object> movable_groups() const {
    std::vector<nb::object> groups = {distributed().world()};
    if (has_peers()) {
      for (const nb::object& group : get<Dict<>>("_placement_groups").values()) {
        groups.push_back(group);
      }
    }
    return groups;
  }

  nb::object base() const { return super(fennic_morvane, *this); }
  nb::object core() const { return super(global("PyTorchMorvane"), *this); }
};

// The file in which rank 0 leaves each rank its device id.
struct RankStore : View {
  RankStore(const std::string& path, std::int64_t ranks)
      : View(distributed().file_store(path, ranks)) {}

  void put(std::int64_t rank, const std::string& id) const {
    call("set", std::to_string(rank), id);
  }
  std::string at(std::int64_t rank) const {
    return as<std::string>(call("get", std::to_string(rank)).attr("decode")());
  }
};

void init(const Rank& self, nb::handle model, nb::handle optimizer, nb::handle scheduler,
          nb::handle device, std::int64_t world_size, std::int64_t rank) {
  self.set_place(world_size, rank);
  if (self.has_peers() && truth(global("get_config_use_restart")())) {
    raise(PyExc_RuntimeError, "Restart mode cannot run a job of {} ranks: unset KIV_USE_RESTART",
          world_size);
  }
  self.base().attr("__init__")(model, optimizer, scheduler, device, world_size, rank == 0);
  if (self.has_peers()) self.make_groups();
}

void distribute_gpu_ids(const Rank& self) {
  const bool is_writer = self.rank() == 0;
  const std::string path = self.tmp_dir() + "/kvstore_gpuuuid";

  if (is_writer) private_paths::checkpoint_directory(self.tmp_dir(), true);
  self.wait_for_peers();
  const RankStore store(path, self.world_size());
  if (is_writer) {
    const List<std::string> ids(to_python(self.available_gpu_ids()));
    for (std::int64_t rank = 0; rank < self.world_size(); ++rank) store.put(rank, ids[rank]);
  }
  self.wait_for_peers();
  const List<std::string> placement = List<std::string>::make();
  for (std::int64_t rank = 0; rank < self.world_size(); ++rank) placement.push_back(store.at(rank));
  self.wait_for_peers();
  if (is_writer) global("os").attr("remove")(path);
  self.wait_for_peers();
  self.set_last_gpu_id(placement[self.rank()]);
  self.take_placement(placement);
}

// A wrapper is bound to the device that its module was on, so each move needs a new one. Every
// wrapper's settings are read before any model changes, since some cannot be carried.
void move_state_to(const Rank& self, nb::handle device) {
  const nb::object wrapper_type = global("DistributedDataParallel");
  const List<> models = self.models();
  std::vector<std::pair<std::int64_t, WrapperSettings>> wrapped;
  for (std::int64_t i = 0; i < models.size(); ++i) {
    if (is_instance(models[i], wrapper_type)) wrapped.emplace_back(i, DataParallel(models[i]));
  }
  for (const auto& [i, settings] : wrapped) models.put(i, DataParallel(models[i]).module());
  self.base().attr("_move_models_to_device")(device);
  for (const auto& [i, settings] : wrapped) {
    models.put(i, settings.wrap(models[i], self.placement_group(), self.movable_groups()));
  }
}

void on_device_begin(const Rank& self, const nb::dict& options) {
  self.wait_for_peers();
  // Past the PyTorch allocator, which would move the models before every rank knows its device.
  self.core().attr("on_device_begin")(**options);
  if (self.has_peers()) self.distribute_gpu_ids();
  self.take_cuda_generator();
  if (const Device device = self.device(); device.is_cuda()) cuda().set_device(device);
  self.move_models_to_device();
}

void on_device_end(const Rank& self, nb::handle release_policy) {
  self.wait_for_peers();
  self.base().attr("on_device_end")("release_policy"_a = release_policy);
}

void finalize(const Rank& self) {
  self.wait_for_peers();
  if (self.rank() == 0) self.base().attr("finalize")();
}

// The thread that ran a collective lets go of its buffers only when it next runs, which under load
// can be after the caller has gone on. So the last all-reduce of a phase may still hold the buckets
// of the wrapper that the move dropped: freed after the cache was emptied, they would stay on a GPU
// that rank 0 gives back. What the program keeps on the GPU never goes, hence the bound.
void wait_for_collective_buffers(const Device& gpu) {
  constexpr double kPatienceSeconds = 1;
  constexpr double kPollSeconds = 0.002;
  const nb::object clock = global("monotonic");
  const double deadline = as<double>(clock()) + kPatienceSeconds;
  while (cuda().bytes_allocated(gpu) != 0 && as<double>(clock()) < deadline) {
    global("sleep")(kPollSeconds);
  }
}

// Rank 0 gives the GPUs back right after this, so it must wait until every rank has left its own.
void cleanup_device_resource(const Rank& self) {
  if (const Device gpu = self.device(); gpu.is_cuda()) {
    cuda().clear_blas_workspaces();
    wait_for_collective_buffers(gpu);
  }
  self.base().attr("cleanup_device_resource")();
  self.wait_for_peers();
}

}  // namespace

INTEROP_MODULE(fennic, m) {
  for (const char* name : {"torch.distributed", "logging", "os"}) m.import(name);
  m.import_from("torch.nn.parallel", {"DistributedDataParallel"});
  m.import_from("time", {"monotonic", "sleep"});
  m.import_from("typing", {"Any", "Optional"});
  import_torch_types(m);
  m.import_from("morvane.morvane", {"DeviceType", "ReleasePolicy"});
  m.import_from("morvane.pytorch", {"PyTorchMorvane"});
  import_allocator_support(m);
  m.import_from("morvane.env", {"get_config_use_restart"});
  m.add_logger();

  Class allocator("FennicMorvane", {global("PyTorchMorvane")});
  allocator.doc(
      "Lends one GPU to each rank of a job. Every rank calls every operation, in the same "
      "order.\n\n"
      "Each move replaces the DistributedDataParallel wrappers in the list of models with new "
      "ones that have the same settings.");
  def_constructor(allocator, init, arg("world_size", "int") = 1, arg("rank", "int") = 0);
  allocator.def("distribute_gpu_ids", distribute_gpu_ids, returns("None"))
      .def("_move_models_to_device", move_state_to, arg("device", "torch.device"), returns("None"))
      .def("on_device_begin", on_device_begin, recorded(), var_kwargs("kwargs", "Any"),
           returns("None"));
  def_on_device_end(allocator, on_device_end);
  fennic_morvane =
      allocator.def("finalize", finalize, recorded(), returns("None"))
          .def("cleanup_device_resource", cleanup_device_resource, recorded(), returns("None"))
          .create({unless_switched_off()});
}

}  // namespace morvane
