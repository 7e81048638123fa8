// Views of TensorFlow's and Keras's objects. They need the module to have bound `tf`.
//
// The members of Keras that are not its public interface are named in `keras_private` alone, so
// that a test can check them against each new version.
#pragma once

#include <array>

#include "interop/interop.h"

namespace morvane {

namespace keras_private {

// `name` on instances of the class at `owner`, a path under `keras`.
struct Member {
  const char* owner;
  const char* name;
};

// The variables that a built optimizer has slots for, in the order of the slots.
inline constexpr Member kOptimizedVariables = {"optimizers.Optimizer", "_trainable_variables"};

inline constexpr std::array kMembers = {kOptimizedVariables};

}  // namespace keras_private

// A module under `tf` or `tf.keras`, whose members the views below read by name.
struct Submodule : interop::View {
  using View::View;

  nb::object member(interop::AttributeName name) const { return get(name); }
};

// What `tf.train.Checkpoint.restore` returns.
struct RestoreStatus : interop::View {
  using View::View;

  // Objects that the checkpoint lacks are no error.
  void expect_partial() const { call("expect_partial"); }
};

// A `tf.Variable`.
struct TfVariable : interop::View {
  using View::View;

  nb::object value() const { return call("numpy"); }
  void assign(nb::handle value) const { call("assign", value); }
};

// What `tf.train.load_checkpoint` returns.
struct CheckpointReader : interop::View {
  using View::View;

  bool has(const char* key) const { return interop::truth(call("has_tensor", key)); }
  nb::object value(const char* key) const { return call("get_tensor", key); }
};

// A `tf.train.Checkpoint`. Its attributes are the objects that it saves.
struct Checkpoint : interop::View {
  using View::View;

  TfVariable variable(const char* name) const { return TfVariable(attr(name)); }
  void track(const char* name, nb::handle object) const { attr(name) = object; }

  // From the newest checkpoint, or nothing if it is None. Objects that it lacks stay as they are.
  void restore(const std::optional<std::string>& path) const {
    call<RestoreStatus>("restore", path).expect_partial();
  }
};

// A `tf.train.CheckpointManager`. Checkpoints are named by their paths.
struct CheckpointManager : interop::View {
  using View::View;
  std::optional<std::string> newest() const {
    return get<std::optional<std::string>>("latest_checkpoint");
  }
  std::string save() const { return call<std::string>("save"); }
};

// A layer or an optimizer: an owner of variables that Keras may create only at its first use.
struct KerasOwner : interop::View {
  using View::View;

  std::string name() const { return get<std::string>("name"); }
  bool is_built() const { return get<bool>("built"); }
  interop::List<> variables() const { return interop::List<>::copy_of(get("variables")); }
  // Only a layer that was compiled has one.
  nb::object optimizer() const { return nb::getattr(*this, "optimizer", nb::none()); }

  // A layer's.
  nb::object build_config() const { return call("get_build_config"); }
  void build_from_config(nb::handle config) const { call("build_from_config", config); }

  // An optimizer's.
  interop::Iterable<> optimized_variables() const {
    return interop::Iterable<>(attr(keras_private::kOptimizedVariables.name));
  }
  void build_for(nb::handle variables) const { call("build", variables); }
};

// A `tf.keras.Model`.
struct KerasModel : interop::View {
  using View::View;

  // Through `super`, from a subclass.
  void init() const { call("__init__"); }
  template <class... Args>
  void fit(Args&&... args) const {
    call("fit", std::forward<Args>(args)...);
  }
};

// The module `tf.keras`.
struct Keras : interop::View {
  using View::View;

  nb::object model_type() const { return get("Model"); }
  nb::object callback_type() const { return get<Submodule>("callbacks").member("Callback"); }
  nb::object variable_type() const { return get("Variable"); }
  bool is_layer(nb::handle value) const {
    return interop::is_instance(value, get<Submodule>("layers").member("Layer"));
  }
  bool is_optimizer(nb::handle value) const {
    return interop::is_instance(value, get<Submodule>("optimizers").member("Optimizer"));
  }

  nb::object serialize(nb::handle object) const {
    return utilities().member("serialize_keras_object")(object);
  }
  nb::object deserialize(nb::handle config) const {
    return utilities().member("deserialize_keras_object")(config);
  }

 private:
  Submodule utilities() const { return get<Submodule>("utils"); }
};

// The module `tf`.
struct TensorFlow : interop::View {
  using View::View;

  Keras keras() const { return get<Keras>("keras"); }
  bool sees_gpus() const {
    return interop::truth(get<Submodule>("config").member("list_physical_devices")("GPU"));
  }

  // A variable of TensorFlow's or of Keras's.
  bool is_variable(nb::handle value) const {
    return interop::is_instance(value, nb::make_tuple(get("Variable"), keras().variable_type()));
  }
  template <class... Options>
  TfVariable variable(nb::handle initial_value, Options&&... options) const {
    return call<TfVariable>("Variable", initial_value, std::forward<Options>(options)...);
  }

  // The leaves of a structure of lists, tuples and dicts.
  interop::Iterable<> flatten(nb::handle structure) const {
    return interop::Iterable<>(get<Submodule>("nest").member("flatten")(structure));
  }

  template <class... Objects>
  Checkpoint checkpoint(Objects&&... objects) const {
    return Checkpoint(train().member("Checkpoint")(std::forward<Objects>(objects)...));
  }
  CheckpointManager manager(const Checkpoint& checkpoint, const std::string& directory,
                            int kept) const {
    return CheckpointManager(
        train().member("CheckpointManager")(checkpoint, directory, "max_to_keep"_a = kept));
  }
  CheckpointReader reader(const std::string& path) const {
    return CheckpointReader(train().member("load_checkpoint")(path));
  }
  std::size_t variable_count(const std::string& path) const {
    return nb::len(train().member("list_variables")(path));
  }

 private:
  Submodule train() const { return get<Submodule>("train"); }
};

inline TensorFlow tensorflow() { return interop::global<TensorFlow>("tf"); }

}  // namespace morvane
