// The job-history table: a CSV file with a line of metric labels, a line of function labels and one
// line of values. After three leading columns come four blocks, one for each metric.
#pragma once

#include <array>

namespace vantor_tools::table {

struct Block {
  const char* metric;
  int first_column;
  int labelled_column;  // Here the first line must name the metric; elsewhere it may be blank.
};

inline constexpr int kBlockWidth = 27;

inline constexpr Block kTime = {"time", 3, 1};
inline constexpr Block kCount = {"call_num", 30, 30};
inline constexpr Block kMean = {"average", 57, 57};
inline constexpr Block kStddev = {"std_deviation", 84, 84};
inline constexpr std::array kBlocks = {kTime, kCount, kMean, kStddev};

}  // namespace vantor_tools::table
