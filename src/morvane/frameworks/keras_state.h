// Makes a TensorFlow checkpoint hold, and give back, all the state of Keras objects.
//
// Left to itself it does neither. It misses random seeds and layers that are kept in lists. And
// Keras creates weights and optimizer slots at their first use, after the restore, when TensorFlow
// can no longer fill them. So each checkpoint gets one more object, which lists every variable and
// says how to build the objects before restoring them.
#pragma once

#include "morvane/frameworks/tf_views.h"

namespace morvane {

class KerasState {
 public:
  // Finds the layers and optimizers among a checkpoint's named objects, and in their lists and
  // dicts.
  explicit KerasState(nb::handle named_objects);

  // Before each save.
  void attach_to(nb::handle checkpoint) const;

  // Before restoring from `path`. Raises if an object cannot be built as it was when saved.
  void prepare_restore(nb::handle checkpoint, const std::string& path) const;

 private:
  interop::List<> model_variables() const;
  nb::object describe(const KerasOwner& owner) const;
  void build(const KerasOwner& owner, nb::handle recipe) const;

  interop::List<> owners_ = interop::List<>::make();  // The layers, then the optimizers.
  interop::List<> loose_variables_ = interop::List<>::make();
};

}  // namespace morvane
