// Statistics of a stream of samples, in constant memory.
#pragma once

#include <cmath>
#include <cstdint>

namespace vantor_tools {

class Statistics {
 public:
  // Welford's update, which stays accurate when the samples lie close together.
  void add(double sample) {
    const double distance = sample - mean_;
    ++count_;
    mean_ += distance / static_cast<double>(count_);
    squares_ += distance * (sample - mean_);
  }

  std::int64_t count() const { return count_; }
  double mean() const { return mean_; }
  double sum() const { return mean_ * static_cast<double>(count_); }

  // The sample standard deviation; 0 for fewer than two samples.
  double stddev() const {
    return count_ < 2 ? 0 : std::sqrt(squares_ / static_cast<double>(count_ - 1));
  }

 private:
  std::int64_t count_ = 0;
  double mean_ = 0;
  double squares_ = 0;
};

}  // namespace vantor_tools
