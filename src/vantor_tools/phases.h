// The ten phases of a job, and what each is called where.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantor_tools {

enum class Phase : std::uint8_t {
  kInit,
  kBeforeInit,
  kPreproc,
  kMain,
  kOnDeviceBegin,
  kOnDeviceEnd,
  kPostAndPre,
  kPostproc,
  kFinalize,
  kAfterFinalize,
};

struct PhaseNames {
  Phase phase;
  const char* name;         // Stem of the settings' fields and of the simulator's options.
  const char* table_label;  // Function label in the job-history table.
  const char* property;     // The settings' (mean, deviation) pair.
};

// In the order of the settings' fields.
inline constexpr std::array<PhaseNames, 10> kPhases = {{
    {Phase::kInit, "init", "init", "initial_processing_time"},
    {Phase::kBeforeInit, "before_init", "before_init", "before_initial_processing_time"},
    {Phase::kPreproc, "preproc", "preproc", "pre_processing_time"},
    {Phase::kMain, "main", "gpu_learning_predict", "main_processing_time"},
    {Phase::kOnDeviceBegin, "on_device_begin", "on_device_begin",
     "on_device_begin_processing_time"},
    {Phase::kOnDeviceEnd, "on_device_end", "on_device_end", "on_device_end_processing_time"},
    {Phase::kPostAndPre, "post_and_pre", "prepostproc", "post_and_pre_processing_time"},
    {Phase::kPostproc, "postproc", "postproc", "post_processing_time"},
    {Phase::kFinalize, "finalize", "finalize", "finalize_processing_time"},
    {Phase::kAfterFinalize, "after_finalize", "after_finalize", "after_finalize_processing_time"},
}};

template <class T>
class PerPhase {
 public:
  T& operator[](Phase phase) { return values_[static_cast<std::size_t>(phase)]; }
  const T& operator[](Phase phase) const { return values_[static_cast<std::size_t>(phase)]; }

 private:
  std::array<T, kPhases.size()> values_ = {};
};

// Of a phase's duration, in seconds.
struct Distribution {
  double mean = 0;
  double stddev = 0;
};

}  // namespace vantor_tools
