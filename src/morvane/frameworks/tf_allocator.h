// A `TensorflowMorvane`: the program's progress and objects, as a TensorFlow checkpoint.
#pragma once

#include "morvane/core/allocator.h"
#include "morvane/frameworks/keras_state.h"

namespace morvane {

// A `tf.train.CheckpointManager`. Checkpoints are named by their paths.
struct CheckpointManager : interop::View {
  using View::View;
  std::optional<std::string> newest() const {
    return get<std::optional<std::string>>("latest_checkpoint");
  }
  std::string save() const { return call<std::string>("save"); }
};

struct TfAllocator : Allocator {
  using Allocator::Allocator;

  // Restores the job's newest checkpoint.
  void init(nb::handle model, nb::handle optimizer, nb::handle scheduler, nb::handle device,
            const nb::dict& named_objects) const;
  void save() const;

 private:
  nb::object checkpoint() const { return get("ckpt"); }
  CheckpointManager manager() const { return get<CheckpointManager>("manager"); }
  KerasState keras_state() const { return KerasState(get("_named_objects")); }
  nb::object memory_usage() const;

  void create_checkpoint(const nb::dict& named_objects) const;
  void restore() const;
  void store(const char* key, const char* variable, nb::handle value) const;
};

}  // namespace morvane
