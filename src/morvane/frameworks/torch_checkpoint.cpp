#include "morvane/frameworks/torch_checkpoint.h"

#include <algorithm>
#include <array>

#include "morvane/frameworks/torch_views.h"
#include "morvane/private_paths.h"

namespace morvane::checkpoint {
namespace {

using namespace interop;

constexpr std::array kReservedKeys = {"models",       "optimizers",  "schedulers",
                                      "random",       "np_random",   "torch",
                                      "torch_random", "cuda_random", "cuda_random_all"};

struct Stateful : View {
  using View::View;
  nb::object state() const { return call("state_dict"); }
  void restore(nb::handle state) const { call("load_state_dict", state); }
};

// A module that keeps a global generator, or has a submodule that does.
struct GeneratorOwner : View {
  using View::View;

  GeneratorOwner random() const { return get<GeneratorOwner>("random"); }
  nb::object state(AttributeName getter) const { return call(getter); }
  void set_state(AttributeName setter, nb::handle state) const { call(setter, state); }
};

// Its state is saved under `key`.
struct Generator {
  const char* key;
  GeneratorOwner owner;
  AttributeName getter;
  AttributeName setter;

  void save_to(const Entries& entries) const { entries.put(nb::str(key), owner.state(getter)); }
  void restore_from(const Entries& entries) const {
    owner.set_state(setter, entries.at(nb::str(key)));
  }
};

std::array<Generator, 4> host_generators() {
  const GeneratorOwner torch_module(torch());
  return {{{"random", global<GeneratorOwner>("random"), "getstate", "setstate"},
           {"np_random", global<GeneratorOwner>("np").random(), "get_state", "set_state"},
           {"torch", torch_module, "get_rng_state", "set_rng_state"},
           {"torch_random", torch_module.random(), "get_rng_state", "set_rng_state"}}};
}

// The first is saved with one device or more, the second with two or more.
std::array<Generator, 2> cuda_generators() {
  const GeneratorOwner devices(cuda());
  return {{{"cuda_random", devices, "get_rng_state", "set_rng_state"},
           {"cuda_random_all", devices, "get_rng_state_all", "set_rng_state_all"}}};
}

// A wrapper such as DistributedDataParallel is saved as the model inside it.
Objects unwrapped(const Objects& models) {
  const Objects bare = Objects::make();
  for (const nb::object& model : models) {
    bare.push_back(Model(model).unwrapped());
  }
  return bare;
}

void save_states(const Entries& entries, const char* key, const Objects& objects) {
  const Objects states = Objects::make();
  for (const Stateful& object : Iterable<Stateful>(objects)) states.push_back(object.state());
  entries.put(nb::str(key), states);
}

void restore_states(const Entries& entries, const char* key, const Objects& objects) {
  const Objects states(entries.at(nb::str(key)));
  for (std::int64_t i = 0; i < std::min(objects.size(), states.size()); ++i) {
    Stateful(objects[i]).restore(states[i]);
  }
}

void save_generators(const Entries& entries, const std::optional<Entries>& inherited_cuda_states,
                     const std::optional<Entries>& host_states) {
  if (host_states) {
    entries.update(*host_states);
  } else {
    entries.update(host_generator_states());
  }
  const int devices = cuda().device_count();
  const auto [current, all] = cuda_generators();
  if (devices > 0) current.save_to(entries);
  if (devices > 1) all.save_to(entries);
  if (devices == 0 && inherited_cuda_states) entries.update(*inherited_cuda_states);
}

void restore_generators(const Entries& entries) {
  for (const Generator& generator : host_generators()) generator.restore_from(entries);
  for (const Generator& generator : cuda_generators()) {
    if (!entries.contains(nb::str(generator.key))) continue;
    // Until CUDA is initialised PyTorch only queues the state, and then applies the program's
    // earlier manual_seed() on top of it.
    if (cuda().is_available()) cuda().initialise();
    generator.restore_from(entries);
  }
}

void refuse_reserved_keys(const Entries& variables) {
  for (const char* key : kReservedKeys) {
    if (variables.contains(nb::str(key))) {
      raise(PyExc_ValueError, "save_checkpoint: {!r} is reserved and cannot name a variable", key);
    }
  }
}

// The error of the write itself, if it was one: torch.save reports a write that failed only as a
// bad position at its end, long after the error that says why.
std::optional<RaisedError> failed_write_in(nb::handle error) {
  for (nb::object cause = nb::borrow(error); !cause.is_none();
       cause = RaisedError(cause).context()) {
    if (is_instance(cause, PyExc_OSError)) return RaisedError(cause);
  }
  return std::nullopt;
}

void write_atomically(const Entries& entries, const std::string& path) {
  // The ranks of a job may all save at once.
  private_paths::replace_file(path, [&](int descriptor) {
    try_except(
        [&] {
          with(builtin("open")(descriptor, "wb", "closefd"_a = false),
               [&](nb::handle file) { save_to(file, entries); });
        },
        PyExc_Exception,
        [&](nb::handle error) {
          const std::optional<RaisedError> write_error = failed_write_in(error);
          if (!write_error) throw;
          raise_from(builtin("OSError")(write_error->error_number(), write_error->reason(), path),
                     nb::none());
        });
  });
}

}  // namespace

void save(const std::string& path, const Objects& models, const Objects& optimizers,
          const Objects& schedulers, const std::optional<Entries>& variables,
          const std::optional<Entries>& inherited_cuda_states,
          const std::optional<Entries>& host_generators) {
  if (variables) refuse_reserved_keys(*variables);
  const Entries entries = Entries::make();
  save_states(entries, "models", unwrapped(models));
  save_generators(entries, inherited_cuda_states, host_generators);
  save_states(entries, "optimizers", optimizers);
  save_states(entries, "schedulers", schedulers);
  if (variables) entries.update(*variables);
  write_atomically(entries, path);
}

nb::tuple load(const std::string& path, const Objects& models, const Objects& optimizers,
               const Objects& schedulers) {
  // NumPy's state needs the full unpickler. The file is the job's own, in a private directory.
  // With a GPU, tensors come back on the device that the process now holds as index 0.
  const nb::object place = cuda().is_available() ? nb::none() : nb::object(Device::named("cpu"));
  const Entries entries(load_from(path, "map_location"_a = place, "weights_only"_a = false));
  restore_states(entries, "models", unwrapped(models));
  restore_states(entries, "optimizers", optimizers);
  restore_states(entries, "schedulers", schedulers);
  restore_generators(entries);

  const Entries variables = Entries::make();
  variables.update(entries);
  for (const char* key : kReservedKeys) variables.erase(nb::str(key));
  logger().debug("state_dict: {}", variables.keys());
  return nb::make_tuple(models, optimizers, schedulers, variables, entries);
}

Entries host_generator_states() {
  const Entries states = Entries::make();
  for (const Generator& generator : host_generators()) generator.save_to(states);
  return states;
}

Entries cuda_states_in(const Entries& entries) {
  const Entries states = Entries::make();
  for (const Generator& generator : cuda_generators()) {
    const nb::str key(generator.key);
    if (const auto state = entries.find(key)) states.put(key, *state);
  }
  return states;
}

}  // namespace morvane::checkpoint
