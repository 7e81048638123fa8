// A `TensorflowMorvane`: the program's progress and objects, as a TensorFlow checkpoint.
#pragma once

#include "morvane/core/allocator.h"

namespace morvane {

struct TfAllocator : Allocator {
  using Allocator::Allocator;

  // Restores the job's newest checkpoint.
  void init(nb::handle model, nb::handle optimizer, nb::handle scheduler, nb::handle device,
            const nb::dict& named_objects) const;
  void save() const;

 private:
  void create_checkpoint(const nb::dict& named_objects) const;
  void restore() const;
  void store(const char* key, const char* variable, nb::handle value) const;
};

}  // namespace morvane
