#include "morvane/automatic/device_entries.h"

#include <string_view>
#include <utility>

#include "morvane/automatic/device_names.h"
#include "morvane/automatic/function_mode.h"

namespace morvane::automatic {
namespace {

using namespace interop;

// What an entry point does with its device.
enum class Reach : std::uint8_t {
  kCounts,   // counts the devices
  kUses,     // works on it, so waits for a GPU if none is held
  kSelects,  // makes it current, as kUses. A thread of PyTorch's own, the DataLoader's pin-memory
             // thread, selects the device that the program's thread named, out of the mode's sight.
  kKeeps,    // reads or sets what the process keeps for it: figures, properties, the generator.
             // Between grants that is what the GPU last held keeps, and before the first GPU 0.
  kWaits,    // waits for its work, of which there is none while no GPU is held
};

enum class Answer : std::uint8_t { kAsIs, kDeviceZero };

constexpr int kNoDevice = -1;     // It acts on the current device.
constexpr int kKeywordOnly = -2;  // Absent, the device is no CUDA device.

// Entry points of one owner that take their device alike.
struct Entries {
  const char* owner;  // Below `torch`.
  const char* names;  // Separated by blanks.
  int position;       // Of the device, counting `self` or `cls`.
  bool by_keyword;    // It may also come as `device=`.
  Reach reach;
  Answer answer = Answer::kAsIs;
  const char* descriptor = nullptr;
};

// The package that re-exports an owner's functions gets the same wrappers.
constexpr std::array<Entries, 22> kEntries = {{
    {"cuda", "device_count", kNoDevice, false, Reach::kCounts},
    {"cuda", "current_device", kNoDevice, false, Reach::kUses, Answer::kDeviceZero},
    {"cuda", "set_device", 0, true, Reach::kSelects},
    {"cuda", "current_stream default_stream", 0, true, Reach::kUses},
    {"cuda.memory", "mem_get_info", 0, true, Reach::kUses},
    {"cuda", "synchronize", 0, true, Reach::kWaits},
    {"cuda",
     "get_device_properties get_device_name get_device_capability utilization memory_usage "
     "temperature power_draw clock_rate",
     0, true, Reach::kKeeps},
    {"cuda.memory",
     "memory_stats memory_stats_as_nested_dict memory_allocated max_memory_allocated "
     "memory_reserved max_memory_reserved reset_peak_memory_stats reset_accumulated_memory_stats "
     "reset_max_memory_allocated memory_summary list_gpu_processes",
     0, true, Reach::kKeeps},
    {"cuda.random", "get_rng_state", 0, true, Reach::kKeeps},
    {"cuda.random", "set_rng_state", 1, true, Reach::kKeeps},
    {"cuda.device", "__init__", 1, true, Reach::kUses},
    {"cuda.Stream", "__new__", 1, true, Reach::kUses, Answer::kAsIs, "staticmethod"},
    {"UntypedStorage", "__new__", kKeywordOnly, true, Reach::kUses, Answer::kAsIs, "staticmethod"},
    {"accelerator", "device_count", kNoDevice, false, Reach::kCounts},
    {"accelerator", "current_device_index", kNoDevice, false, Reach::kUses, Answer::kDeviceZero},
    {"accelerator", "set_device_index", 0, false, Reach::kSelects},
    {"accelerator", "current_stream", 0, false, Reach::kUses},
    {"accelerator", "synchronize", 0, false, Reach::kWaits},
    {"accelerator", "get_device_capability", 0, false, Reach::kKeeps},
    {"accelerator.memory",
     "memory_stats memory_allocated max_memory_allocated memory_reserved max_memory_reserved "
     "reset_accumulated_memory_stats reset_peak_memory_stats",
     0, false, Reach::kKeeps},
    {"accelerator.memory", "get_memory_info", 0, false, Reach::kUses},
    {"accelerator.device_index", "__init__", 1, false, Reach::kUses},
}};

std::vector<std::string> names_of(const Entries& entries) {
  std::vector<std::string> names;
  for (std::string_view rest = entries.names; !rest.empty();) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    names.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return names;
}

nb::handle device_keyword() { return AttributeName("device").object(); }

// A call's arguments, which may be changed before it is made.
class Arguments {
 public:
  explicit Arguments(const Forwarded& call) {
    const auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(call.count));
    for (std::size_t i = 0; i < positional; ++i) positional_.append(nb::handle(call.values[i]));
    const Py_ssize_t keywords =
        call.keyword_names == nullptr ? 0 : PyTuple_GET_SIZE(call.keyword_names);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
      keywords_[PyTuple_GET_ITEM(call.keyword_names, i)] =
          nb::handle(call.values[positional + static_cast<std::size_t>(i)]);
    }
  }

  // None where it is absent.
  nb::object device(const Entries& entries) const {
    if (is_given_by_position(entries)) return positional_[entries.position];
    return entries.by_keyword ? keywords_.get(device_keyword(), nb::none()) : nb::none();
  }
  bool has_device(const Entries& entries) const {
    return is_given_by_position(entries) ||
           (entries.by_keyword && keywords_.contains(device_keyword()));
  }

  void set_device(const Entries& entries, nb::handle device) {
    if (is_given_by_position(entries)) {
      positional_[entries.position] = device;
    } else if (entries.by_keyword) {
      keywords_[device_keyword()] = device;
    } else if (std::cmp_equal(entries.position, positional_.size())) {
      positional_.append(device);
    }
  }

  nb::object pass_to(nb::handle target) const {
    PyObject* keywords = keywords_.empty() ? nullptr : keywords_.ptr();
    return checked(PyObject_Call(target.ptr(), nb::tuple(positional_).ptr(), keywords));
  }

 private:
  bool is_given_by_position(const Entries& entries) const {
    return entries.position >= 0 && std::cmp_less(entries.position, positional_.size());
  }

  nb::list positional_;
  nb::dict keywords_;
};

Device gpu_numbered(std::int64_t index) { return Device::named(format("cuda:{}", index)); }

// PyTorch's current device: the GPU held, or else the GPU last held, or GPU 0 before the first.
Device current_gpu() {
  Device gpu;
  unhooked([&] { gpu = gpu_numbered(cuda().current_device()); });
  return gpu;
}

// The GPU that the call is to be given for the program's `device`, where None stands for its
// current device. Nothing if it is to be given what it was, or if the call is not to be made.
std::optional<Device> gpu_for_entry(const Controller& state, const Entries& entries,
                                    nb::handle device) {
  const std::optional<std::int64_t> index =
      device.is_none() ? std::optional<std::int64_t>(0) : cuda_index_of(device, /*allow_int=*/true);
  // A negative number stands for no device, as in `torch.cuda.device(-1)`.
  if (!index || *index < 0) return std::nullopt;
  if (!state.allocator().on_device() && entries.reach == Reach::kKeeps) {
    // The program has one device, so no other index names what a GPU left behind.
    if (*index != 0) raise(nb::handle(PyExc_KeyError)(*index));
    return current_gpu();
  }
  return device.is_none() ? state.device_for(0) : gpu_for(device, /*allow_int=*/true);
}

// Outside the mode: the program's own thread calling for us or for PyTorch, or another thread.
nb::object call_outside(const Entries& entries, nb::handle original, const Forwarded& call) {
  if (entries.reach != Reach::kSelects) return call.pass_to(original);
  if (Thread::is_main_current()) return call.pass_to(original);
  // Such a thread never waits for a GPU: it takes the program's device to be the GPU held, or
  // the GPU last held, where the job keeps its context. Either may change meanwhile, since the
  // program's thread grants and releases without waiting for this one.
  Arguments arguments(call);
  const Controller state = controller();
  if (cuda_index_of(arguments.device(entries), /*allow_int=*/true) == 0) {
    std::optional<Device> gpu = state.held_devices().find(0);
    if (!gpu) gpu = state.last_gpu();
    if (gpu) arguments.set_device(entries, *gpu);
  }
  return arguments.pass_to(original);
}

bool works_on_gpu(Reach reach) { return reach == Reach::kUses || reach == Reach::kSelects; }

// Maps the call's device, and returns whether the call is to be made.
bool map_device(const Controller& state, const Entries& entries, Arguments& arguments,
                bool& reaches_gpu) {
  if (entries.position == kNoDevice) {
    reaches_gpu = works_on_gpu(entries.reach);
    if (reaches_gpu) state.device_for(0);
    return true;
  }
  if (entries.position == kKeywordOnly && !arguments.has_device(entries)) return true;
  const nb::object device = arguments.device(entries);
  if (entries.reach == Reach::kWaits && !state.allocator().on_device()) {
    return !device.is_none() && !cuda_index_of(device, /*allow_int=*/true);
  }
  const std::optional<Device> gpu = gpu_for_entry(state, entries, device);
  if (gpu) arguments.set_device(entries, *gpu);
  reaches_gpu = gpu.has_value() && entries.reach != Reach::kKeeps;
  return true;
}

nb::object call_entry(const Entries& entries, nb::handle original, const Forwarded& call) {
  if (!is_hooked_here()) return call_outside(entries, original, call);
  // A signal meanwhile leaves the release to a later call.
  const HookRun run;
  const Controller state = controller();
  Arguments arguments(call);
  bool reaches_gpu = false;
  if (entries.reach == Reach::kCounts) {
    const nb::object count = arguments.pass_to(original);
    return to_python(std::min(as<std::int64_t>(count), std::int64_t{1}));
  }
  if (!map_device(state, entries, arguments, reaches_gpu)) return nb::none();
  // Unseen by the mode, so that PyTorch's own calls of these entry points take real numbers.
  nb::object result;
  unhooked([&] { result = arguments.pass_to(original); });
  if (reaches_gpu) state.note_cuda_use();
  return entries.answer == Answer::kDeviceZero ? to_python(0) : result;
}

// The program has one generator, so the forms for every device act on that one alone, through
// the entry points above.
nb::object all_rng_states(nb::handle original, const Forwarded& call) {
  if (!is_hooked_here()) return call.pass_to(original);
  nb::list states;
  states.append(cuda().current_rng_state());
  return states;
}

nb::object set_all_rng_states(nb::handle original, const Forwarded& call) {
  if (!is_hooked_here() || call.count == 0) return call.pass_to(original);
  std::int64_t index = 0;
  // The only argument, by position or by keyword.
  for (const nb::handle state : nb::borrow(call.values[0])) {
    cuda().set_rng_state(state, index++);
  }
  return nb::none();
}

// `torch.utils._device.DeviceContext.__torch_function__`: the mode of `set_default_device` and of
// `with torch.device(...)`, which lies below ours, and so adds its device to a call after the hook
// has mapped the call's devices. It is called as (self, func, types, args[, kwargs]).
nb::object default_device_call(nb::handle original, const Forwarded& call) {
  constexpr std::size_t kArity = 5;
  const auto count = static_cast<std::size_t>(PyVectorcall_NARGS(call.count));
  if (!HookRun::is_any_under_way() || count < kArity - 1 || count > kArity ||
      call.keyword_names != nullptr) {
    return call.pass_to(original);
  }
  const nb::object device = DeviceContext(nb::handle(call.values[0])).device();
  const nb::handle keywords = count == kArity ? call.values[kArity - 1] : Py_None;
  const bool adds_device =
      Device::is_cuda_device(device) &&
      (keywords.is_none() || !contains(keywords, device_keyword()) ||
       nb::borrow<nb::dict>(keywords)[device_keyword()].is_none()) &&
      contains(private_torch("utils._device._device_constructors")(), call.values[1]);
  if (!adds_device) return call.pass_to(original);

  nb::dict mapped;
  if (!keywords.is_none()) checked(PyDict_Update(mapped.ptr(), keywords.ptr()));
  const Controller state = controller();
  mapped[device_keyword()] = to_actual_device(device, /*allow_int=*/false);
  std::array<PyObject*, kArity> values = {};
  std::copy_n(call.values, kArity - 1, values.begin());
  values.back() = mapped.ptr();
  nb::object result = Forwarded{values.data(), kArity, nullptr}.pass_to(original);
  state.note_cuda_use();
  return result;
}

// `torch.serialization.location_tag`: a checkpoint names the program's device rather than the GPU
// held, so that it loads as one saved by a run without the mode.
nb::object saved_location(nb::handle original, const Forwarded& call) {
  nb::object location = call.pass_to(original);
  if (!is_hooked_here()) return location;
  const std::optional<std::int64_t> index = cuda_index_of(location, /*allow_int=*/false);
  if (!index) return location;
  const std::optional<Device> shown = controller().user_devices().find(index);
  return shown ? nb::object(nb::str(*shown)) : location;
}

// Runs `body` on the original and each call.
template <class Body>
nb::object wrapper(const char* name, Body body, nb::handle original) {
  return function(name, body, capture(nb::borrow(original)), forwarded());
}

template <class Body>
void wrap(const Replace& replace, nb::handle owner, const char* name, Body body) {
  replace(owner, name, wrapper(name, body, nb::getattr(owner, name)), nullptr);
}

nb::object owner_at(std::string_view path) {
  nb::object owner = torch();
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('.', start), path.size());
    owner = nb::getattr(owner, nb::str(path.data() + start, end - start), nb::none());
    if (owner.is_none()) return owner;
    start = end + 1;
  }
  return owner;
}

// On the owner, and on the package above it if that holds the same object under the name. What
// the installed version lacks is left.
template <class Body>
void wrap_in_owner_and_package(const Replace& replace, std::string_view owner_path,
                               const std::string& name, Body body, const char* descriptor) {
  const nb::object owner = owner_at(owner_path);
  const nb::object original = nb::getattr(owner, name.c_str(), nb::none());
  if (original.is_none()) return;
  const nb::object by = wrapper(name.c_str(), body, original);
  replace(owner, name.c_str(), by, descriptor);
  const std::size_t dot = owner_path.rfind('.');
  if (dot == std::string_view::npos || descriptor != nullptr) return;
  const nb::object package = owner_at(owner_path.substr(0, dot));
  if (nb::getattr(package, name.c_str(), nb::none()).is(original)) {
    replace(package, name.c_str(), by, nullptr);
  }
}

}  // namespace

void take_over_device_entries(const Replace& replace) {
  for (const Entries& entries : kEntries) {
    for (const std::string& name : names_of(entries)) {
      const Entries* const row = &entries;
      wrap_in_owner_and_package(
          replace, entries.owner, name,
          [row](nb::handle original, const Forwarded& call) {
            return call_entry(*row, original, call);
          },
          entries.descriptor);
    }
  }
  wrap_in_owner_and_package(replace, "cuda.random", "get_rng_state_all", all_rng_states, nullptr);
  wrap_in_owner_and_package(replace, "cuda.random", "set_rng_state_all", set_all_rng_states,
                            nullptr);
  wrap(replace, owner_at("serialization"), "location_tag", saved_location);
  import("torch.utils._device");
  wrap(replace, private_torch("utils._device.DeviceContext"), "__torch_function__",
       default_device_call);
}

void adopt_gpu(const Controller& cls, const Device& gpu) {
  unhooked([&] {
    const Device holder = current_gpu();
    if (!holder.same_as(gpu)) cuda().set_rng_state(cuda().rng_state(holder), gpu);
    cuda().set_device(gpu);
  });
  cls.set_last_gpu(gpu);
  // Not in a forked child, which cannot use CUDA, such as a DataLoader's worker.
  HookRun::follow_grant = [] {
    const Controller state = controller();
    if (!state.is_owner()) return;
    if (const std::optional<Device> last = state.last_gpu()) {
      unhooked([&] { cuda().set_device(*last); });
    }
  };
  HookRun::note_grant();
}

}  // namespace morvane::automatic
