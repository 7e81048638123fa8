// The methods of the two request types. Completing a request is what books its GPUs' memory and
// jobs; no policy does that itself.
#pragma once

#include "gpu_assigner/scheduler.h"

namespace gpu_assigner {

// What the methods of a `GPUAllocateRequest` see of it.
struct AllocateRequestFields : AllocateRequest {
  using AllocateRequest::AllocateRequest;

  void init(nb::handle job_uuid, std::int64_t gpu_count, nb::handle gpu_count_by_node,
            nb::handle execution_time, std::optional<Bytes> peak, bool allow_sharing,
            nb::handle resident_memory, nb::handle history, nb::handle on_complete) const;

  std::string describe() const;
  nb::object list_nodes() const;
  std::int64_t count_on_node(const nb::object& node) const;
  Bytes look_up_resident_memory(const Device& gpu) const;
  std::optional<bool> look_up_history(std::int64_t process, const Device& gpu) const;

  void book(const Devices& gpus, nb::handle time) const;
  // Takes back exactly what `book` booked, whatever has become of the resident memory since.
  void unbook() const;

 private:
  using CountByNode = interop::Dict<nb::object, std::int64_t>;
  using BytesByDevice = interop::Dict<Device, Bytes>;

  CountByNode gpu_count_by_node() const { return get<CountByNode>("_gpu_count_by_node"); }
  // For each GPU held, the part of the peak that was booked already, as resident memory.
  BytesByDevice bookings() const { return get<BytesByDevice>("_bookings"); }
};

struct ReleaseRequestFields : ReleaseRequest {
  using ReleaseRequest::ReleaseRequest;

  void init(const AllocateRequest& grant) const;
  void unbook(nb::handle time) const;
};

}  // namespace gpu_assigner
