// A `TensorflowMorvane`: the program's progress and objects, as a TensorFlow checkpoint.
#pragma once

#include "morvane/core/allocator.h"
#include "morvane/frameworks/keras_state.h"
#include "morvane/frameworks/tf_views.h"

namespace morvane {

// `TensorflowMorvane`, for its methods' `super`.
inline interop::ClassHandle tensorflow_morvane;

struct TfAllocator : Allocator {
  using Allocator::Allocator;

  // Restores the job's newest checkpoint.
  void init(nb::handle model, nb::handle optimizer, nb::handle scheduler, nb::handle device,
            const nb::dict& named_objects) const;
  void save() const;

 private:
  Checkpoint checkpoint() const { return get<Checkpoint>("ckpt"); }
  CheckpointManager manager() const { return get<CheckpointManager>("manager"); }
  KerasState keras_state() const { return KerasState(get("_named_objects")); }
  TfVariable variable(const char* name) const { return TfVariable(attr(name)); }

  void create_checkpoint(const nb::dict& named_objects) const;
  void restore() const;
  void store(const char* key, const char* name, nb::handle value) const;
};

}  // namespace morvane
