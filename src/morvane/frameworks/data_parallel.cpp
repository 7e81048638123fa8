#include "morvane/frameworks/data_parallel.h"

#include <algorithm>

namespace morvane {
namespace {

using namespace interop;

constexpr double kBytesPerMib = 1 << 20;

// The wrapper keeps these constructor arguments under their own names.
constexpr const char* kKeptAsGiven[] = {
    "dim",
    "process_group",  // also the group of a device mesh
    "find_unused_parameters",
    "gradient_as_bucket_view",
    "static_graph",
    "skip_all_reduce_unused_params",
    "batched_grad_copy",
    "forward_sync_buffers",  // what `broadcast_buffers` sets too
};

constexpr std::string_view kWrapper = "nn.parallel.DistributedDataParallel";

// What DistributedDataParallel keeps only privately. A PyTorch that renames one of these fails each
// move with an AttributeError that names it.
struct PrivateMembers : View {
  using View::View;

  // The reducer holds them too, but it goes with the wrapper.
  std::vector<CommHook> comm_hooks() const {
    std::vector<CommHook> hooks;
    for (const List<>& entry :
         get<Iterable<List<>>>(torch_private::member(kWrapper, "_comm_hooks"))) {
      hooks.push_back({entry[0], entry[1]});
    }
    return hooks;
  }
  bool delays_all_reduce() const {
    return !get<List<>>(torch_private::member(kWrapper, "_delay_all_reduce_params")).empty();
  }
};

// The rest of the wrapper's settings, read through the names it has for them.
struct Settings : View {
  using View::View;

  nb::object option(const char* name) const { return attr(name); }
  bool has_mixed_precision() const { return !get("mixed_precision").is_none(); }

  // None leaves PyTorch its default, whose first bucket is smaller than the others.
  std::optional<double> bucket_cap_mb() const {
    if (get<bool>("bucket_bytes_cap_default")) return std::nullopt;
    return get<double>("bucket_bytes_cap") / kBytesPerMib;
  }
  std::vector<double> bucket_cap_mb_list() const {
    std::vector<double> caps;
    for (const double bytes : get<std::vector<double>>("bucket_bytes_cap_list")) {
      caps.push_back(bytes / kBytesPerMib);
    }
    return caps;
  }
};

void refuse_unmovable(const Settings& settings, const PrivateMembers& members) {
  // Both leave hooks on the module or its parameters that call the old wrapper.
  if (settings.has_mixed_precision()) {
    raise(PyExc_ValueError,
          "Cannot move a DistributedDataParallel built with mixed_precision to another device");
  }
  if (members.delays_all_reduce()) {
    raise(PyExc_ValueError,
          "Cannot move a DistributedDataParallel built with delay_all_reduce_named_params to "
          "another device");
  }
}

}  // namespace

WrapperSettings::WrapperSettings(const DataParallel& wrapper)
    : type_(global("DistributedDataParallel")) {
  const Settings settings(wrapper);
  const PrivateMembers members(wrapper);
  refuse_unmovable(settings, members);
  for (const char* name : kKeptAsGiven) options_[name] = settings.option(name);
  if (const std::vector<double> caps = settings.bucket_cap_mb_list(); !caps.empty()) {
    options_["bucket_cap_mb_list"] = to_python(caps);
  } else {
    options_["bucket_cap_mb"] = to_python(settings.bucket_cap_mb());
  }
  // The ranks already agree. A broadcast would cost time, and it would overwrite the buffers that
  // each rank keeps for itself when buffers are not synchronised.
  options_["init_sync"] = false;
  comm_hooks_ = members.comm_hooks();
}

DataParallel WrapperSettings::wrap(nb::handle module, nb::handle group,
                                   const std::vector<nb::object>& replaced) const {
  nb::dict options(options_);
  const nb::object given = options_["process_group"];
  const bool is_replaced =
      std::ranges::any_of(replaced, [&](const nb::object& other) { return given.is(other); });
  if (!group.is_none() && (given.is_none() || is_replaced)) options["process_group"] = group;
  const DataParallel wrapper(type_(module, **options));
  for (const CommHook& entry : comm_hooks_) wrapper.register_comm_hook(entry.state, entry.hook);
  return wrapper;
}

}  // namespace morvane
