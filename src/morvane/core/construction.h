// How an allocator gathers what its process inherited from the launcher.
#pragma once

#include "morvane/core/allocator.h"

namespace morvane {

struct NewAllocator : Allocator {
  using Allocator::Allocator;

  void init(nb::handle model, nb::handle optimizer, nb::handle scheduler, nb::handle device,
            std::int64_t num_request_gpu, bool is_primary) const;

 private:
  void join_job(std::int64_t num_request_gpu, bool is_primary) const;
  void register_objects(const char* attribute, nb::handle one_or_many) const;
};

// The device types that a `DeviceType` admits, as a set; None for an unknown one.
nb::object get_device_set(nb::handle kind);

}  // namespace morvane
