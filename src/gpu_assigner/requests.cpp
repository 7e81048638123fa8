/*
 * Keeps the books of a job's GPUs from grant to release. An allocate request stores what the job
 * asked for; booking it adds the job to each GPU, notes how much of the peak was already resident
 * there, and then runs the callback. A release request wraps the grant and, on completion, has it
 * undo those notes, so the two must be used in that order. The link between the two steps is the
 * `_bookings` dict, which is filled by booking and emptied by release.
 */
#include "gpu_assigner/requests.h"

#include <algorithm>

namespace gpu_assigner {

using namespace interop;

void AllocateRequestFields::init(nb::handle job_uuid, std::int64_t gpu_count,
                                 nb::handle gpu_count_by_node, nb::handle execution_time,
                                 std::optional<Bytes> peak, bool allow_sharing,
                                 nb::handle resident_memory, nb::handle history,
                                 nb::handle on_complete) const {
  if (gpu_count < 0) raise(PyExc_ValueError, "required_gpu_count is negative: {}", gpu_count);
  // An absent peak counts as 0 here and passes; only a negative one is refused.
  if (peak.value_or(0) < 0) raise(PyExc_ValueError, "peak_memory_usage is negative: {}", peak);
  // A device books a peak of 0 as its whole memory, so such a job must not pass for a small one.
  if (peak == 0) peak.reset();

  // Without a mapping, a request for 2 GPUs is stored as {None: 2}, where None stands for any
  // host. A mapping is copied into a new dict, so later changes to the caller's own do not reach
  // the request.
  const CountByNode counts = CountByNode::make();
  if (gpu_count_by_node.is_none()) {
    counts.put(nb::none(), gpu_count);
  } else {
    counts.update(gpu_count_by_node);
  }

  set("job_uuid", job_uuid);
  set("required_gpu_count", gpu_count);
  set("execution_time", execution_time);
  set("peak_memory_usage", peak);
  set("allow_sharing", allow_sharing);
  set("allocated_gpu_devices", nb::list());
  set("last_gpu_allocated_time", nb::none());
  set("_gpu_count_by_node", counts);
  set("_resident_memory", resident_memory);
  set("_history", history);
  set("_on_complete", on_complete);
  set("_bookings", nb::dict());
}

std::string AllocateRequestFields::describe() const {
  return format("request of job {} for {} GPU(s)", get("job_uuid"), required_gpu_count());
}

nb::object AllocateRequestFields::list_nodes() const {
  return List<>::copy_of(gpu_count_by_node());
}

// A host that the request does not name gives 0. A request without a mapping has None as its sole
// key, so asking it about a real address gives 0 as well.
std::int64_t AllocateRequestFields::count_on_node(const nb::object& node) const {
  return gpu_count_by_node().find(node).value_or(0);
}

Bytes AllocateRequestFields::look_up_resident_memory(const Device& gpu) const {
  const auto resident = get<BytesByDevice>("_resident_memory");
  return resident.is_none() ? 0 : resident.find(gpu).value_or(0);
}

std::optional<bool> AllocateRequestFields::look_up_history(std::int64_t process,
                                                           const Device& gpu) const {
  // None and an empty sequence both count as no history. With 2 processes recorded, index 2 is out
  // of range and gives false, not an error.
  const auto history = get<List<Collection<Device>>>("_history");
  if (!truth(history)) return std::nullopt;
  return process < history.size() && history[process].contains(gpu);
}

void AllocateRequestFields::book(const Devices& gpus, nb::handle time) const {
  const std::optional<Bytes> peak = peak_memory_usage();
  for (const Device& gpu : gpus) {
    // The resident part is capped at the peak: with a peak of 10, a resident 4 books 4 and a
    // resident 12 books 10. Without a peak it is 0. The same figure goes into the bookings,
    // because the resident memory is read live and may differ by the time of release.
    const Bytes resident = peak ? std::min(resident_memory_of(gpu), *peak) : 0;
    gpu.add_job(peak, resident);
    bookings().put(gpu, resident);
  }
  set("allocated_gpu_devices", gpus);
  set("last_gpu_allocated_time", time);
  // Runs last, so that the callback sees the GPUs and the time already set.
  if (const nb::object on_complete = get("_on_complete"); !on_complete.is_none())
    on_complete(*this);
}

void AllocateRequestFields::unbook() const {
  // The dict that `init` made, walked in place rather than through an iterator and a lookup for
  // each GPU, since this runs at every release. A GPU's release cannot reach it.
  const auto booked = get<nb::dict>("_bookings");
  // The peak is read again rather than kept with each booking, so it must not change while the job
  // holds its GPUs.
  const std::optional<Bytes> peak = peak_memory_usage();
  PyObject* gpu = nullptr;
  PyObject* resident = nullptr;
  // The references are borrowed, and the dict must not gain or lose keys during the walk, which is
  // why it is cleared only afterwards.
  for (Py_ssize_t position = 0; PyDict_Next(booked.ptr(), &position, &gpu, &resident) != 0;) {
    Device(gpu).remove_job(peak, as<Bytes>(resident));
  }
  // With the dict empty, a second release finds nothing to take back.
  PyDict_Clear(booked.ptr());
  set("allocated_gpu_devices", nb::list());
}

void ReleaseRequestFields::init(const AllocateRequest& grant) const {
  // `released_time` stays the class's None until completion: a simulation builds a release at
  // every epoch.
  set("allocated_gpu_devices", Devices::copy_of(grant.allocated_gpu_devices()));
  set("_grant", grant);
}

// The grant's own list becomes empty, while the release keeps its copy, so a policy can still read
// there which GPUs came back.
void ReleaseRequestFields::unbook(nb::handle time) const {
  get<AllocateRequestFields>("_grant").unbook();
  set("released_time", time);
}

}  // namespace gpu_assigner
