// morvane.fennic: the allocator for the ranks of a DistributedDataParallel job. Rank 0 speaks to
// the assigner for all of them.

#include <algorithm>
#include <utility>

#include "morvane/frameworks/data_parallel.h"
#include "morvane/frameworks/torch_allocator.h"
#include "morvane/private_paths.h"

namespace morvane {
namespace {

using namespace interop;

ClassHandle fennic_morvane;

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
  // placement of the ranks on GPUs has a group of its own, which the wrappers and the sharded
  // optimizers use, made anew when the placement changes.
  nb::object placement_group() const { return nb::getattr(*this, "_placement_group", nb::none()); }
  void take_placement(const List<std::string>& placement) const {
    const nb::tuple key(placement);
    if (key.equal(nb::getattr(*this, "_placement", nb::none()))) return;
    set("_retired_group", placement_group());
    set("_placement", key);
    set("_placement_group", distributed().new_group(std::nullopt));
  }
  // Once nothing uses it: its communicators hold memory on GPUs that may be other jobs' now. Every
  // rank gets here in the same order.
  void retire_earlier_group() const {
    const nb::object retired = nb::getattr(*this, "_retired_group", nb::none());
    if (retired.is_none()) return;
    set("_retired_group", nb::none());
    distributed().destroy(retired);
  }
  void make_groups() const { set("_peers", distributed().new_group("gloo")); }
  // The groups that the models and optimizers may be moved off: the default one, and the last
  // placement's.
  std::vector<nb::object> movable_groups() const {
    std::vector<nb::object> groups = {distributed().world()};
    for (const char* name : {"_placement_group", "_retired_group"}) {
      if (const nb::object group = nb::getattr(*this, name, nb::none()); !group.is_none()) {
        groups.push_back(group);
      }
    }
    return groups;
  }

  TorchAllocator base() const { return TorchAllocator(super(fennic_morvane, *this)); }
  // Past the PyTorch allocator, which another module made: by the name that this one imports.
  Allocator core() const { return Allocator(super(global("PyTorchMorvane"), *this)); }
};

// A `ZeroRedundancyOptimizer`, whose ranks each keep a shard of the state and share the updated
// parameters.
struct ShardedOptimizer : View {
  using View::View;

  bool is_on(const std::vector<nb::object>& groups) const {
    const nb::object own = get("process_group");
    return std::ranges::any_of(groups, [&](const nb::object& group) { return own.is(group); });
  }
  // Its caches know the ranks' parameters by device, and go with the group.
  void move_to(nb::handle group) const {
    set("process_group", group);
    call(torch_private::member("distributed.optim.ZeroRedundancyOptimizer", "_clear_cache"));
  }
};

// The file in which rank 0 leaves each rank its device id.
struct RankStore : FileStore {
  RankStore(const std::string& path, std::int64_t ranks)
      : FileStore(distributed().file_store(path, ranks)) {}

  void put(std::int64_t rank, const std::string& id) const {
    FileStore::put(std::to_string(rank), id);
  }
  std::string at(std::int64_t rank) const { return FileStore::at(std::to_string(rank)); }
};

void init(const Rank& self, nb::handle model, nb::handle optimizer, nb::handle scheduler,
          nb::handle device, std::int64_t world_size, std::int64_t rank) {
  self.set_place(world_size, rank);
  if (self.has_peers() && truth(global("get_config_use_restart")())) {
    raise(PyExc_RuntimeError, "Restart mode cannot run a job of {} ranks: unset KIV_USE_RESTART",
          world_size);
  }
  self.base().init(model, optimizer, scheduler, device, world_size, rank == 0);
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
  if (is_writer) global<Os>("os").remove(path);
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
  self.base().move_state_to(device);
  const nb::object group = self.placement_group();
  const std::vector<nb::object> movable = self.movable_groups();
  for (const auto& [i, settings] : wrapped) models.put(i, settings.wrap(models[i], group, movable));
  const std::optional<nb::object> sharded_type = Distributed::sharded_optimizer_type();
  if (group.is_none() || !sharded_type) return;
  for (const nb::object& optimizer : self.optimizers()) {
    if (!is_instance(optimizer, *sharded_type)) continue;
    if (const ShardedOptimizer sharded(optimizer); sharded.is_on(movable)) sharded.move_to(group);
  }
}

void on_device_begin(const Rank& self, const nb::dict& options) {
  self.wait_for_peers();
  // Past the PyTorch allocator, which would move the models before every rank knows its device.
  self.set_beginning_phase(true);
  try_finally([&] { self.core().begin_phase(**options); },
              [&] { self.set_beginning_phase(false); });
  if (self.has_peers()) self.distribute_gpu_ids();
  self.take_cuda_generator();
  if (const Device device = self.device(); device.is_cuda()) cuda().set_device(device);
  self.move_models_to_device();
  if (self.has_peers()) self.retire_earlier_group();
}

void on_device_end(const Rank& self, nb::handle release_policy) {
  self.wait_for_peers();
  self.base().end_phase("release_policy"_a = release_policy);
}

void finalize(const Rank& self) {
  self.wait_for_peers();
  if (self.rank() == 0) self.base().finalize();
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
  self.base().cleanup_device_resource();
  self.wait_for_peers();
}

}  // namespace

INTEROP_MODULE(fennic, m) {
  // What this module imports it looks up at each use, so that a program or a test may replace it.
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
