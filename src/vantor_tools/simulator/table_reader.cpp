/*
 * Turns a job-history CSV into a long frame with one row per table column, and such a frame into
 * phase times for the settings. read_table() checks the labels and spreads them over their blocks
 * while a cell's position still equals its column number, and only then drops cells.
 * create_time_config() finds each phase's mean and deviation by label, so it does not depend on
 * positions.
 */
#include "vantor_tools/simulator/table_reader.h"

#include <algorithm>

#include "vantor_tools/json_line.h"
#include "vantor_tools/pandas_views.h"
#include "vantor_tools/simulator/settings.h"
#include "vantor_tools/table_layout.h"

namespace vantor_tools {
namespace {

using namespace interop;

// One column of the table, which is one row of the frame.
struct Cell {
  nb::object column;
  std::string metric;
  std::string function;
  nb::object value;
};

std::vector<Cell> cells_of(const pandas::Frame& frame) {
  std::vector<Cell> cells;
  for (const List<>& row : frame.columns({"metric", "function", "value"}).rows()) {
    // The frame's index comes ahead of the three chosen columns, hence four entries.
    cells.push_back({row[0], text_of(row[1]), text_of(row[2]), row[3]});
  }
  return cells;
}

std::vector<Cell> read_cells(nb::handle path) {
  // The first two lines form a two-level header, and melting names its levels `variable_0` and
  // `variable_1`.
  const pandas::Frame table = pandas::pd().read_csv(path, {0, 1});
  const nb::dict names;
  names["variable_0"] = "metric";
  names["variable_1"] = "function";
  return cells_of(table.melted().with_columns_renamed(names));
}

void check_layout(const std::vector<Cell>& cells, nb::handle path) {
  for (const table::Block& block : table::kBlocks) {
    const int column = block.labelled_column;
    const bool present = column < std::ssize(cells);
    if (present && cells[column].metric == block.metric) continue;
    raise(PyExc_ValueError,
          "{} is no job-history table: column {} should be labelled {!r}, but is {}", path, column,
          block.metric, present ? format("{!r}", cells[column].metric) : "missing");
  }
}

// Gives every column of a block the metric that check_layout() found on just one of them. The end
// is capped, so a table that stops inside its last block is not overrun.
void label_blocks(std::vector<Cell>& cells) {
  for (const table::Block& block : table::kBlocks) {
    const auto end = std::min<std::size_t>(block.first_column + table::kBlockWidth, cells.size());
    for (std::size_t column = block.first_column; column < end; ++column) {
      cells[column].metric = block.metric;
    }
  }
}

bool is_discarded(const Cell& cell) {
  return cell.metric == "overhead_ratio" || cell.metric == "accelaration_ratio" ||
         cell.function == "job_uuid" || cell.function == "proc" || cell.function == "overhead";
}

double number_in(const Cell& cell) {
  // Text such as "abc" becomes 0 with a warning. A blank cell, which pandas reads as nan, converts
  // without an error and stays nan.
  return try_except([&] { return as<double>(builtin("float")(cell.value)); }, PyExc_ValueError,
                    [&](nb::handle) {
                      logger().warning(
                          "Non-numeric value found at index {} (metric: {}, function: {}): {}."
                          "                     Replacing with 0.",
                          cell.column, cell.metric, cell.function, cell.value);
                      return 0.0;
                    });
}

double look_up(const std::vector<Cell>& cells, const table::Block& block, const PhaseNames& phase) {
  for (const Cell& cell : cells) {
    if (cell.metric == block.metric && cell.function == phase.table_label) {
      return as<double>(cell.value);
    }
  }
  raise(PyExc_ValueError, "the job-history table has no {!r} of {!r}", block.metric,
        phase.table_label);
}

}  // namespace

nb::object read_table(nb::handle path) {
  std::vector<Cell> cells = read_cells(path);
  check_layout(cells, path);
  label_blocks(cells);
  // Comes after the labelling, which goes by position, and before the conversion, so that a
  // discarded text such as a job's uuid draws no warning.
  std::erase_if(cells, is_discarded);

  nb::list rows;
  nb::list labels;
  for (const Cell& cell : cells) {
    rows.append(nb::make_tuple(cell.metric, cell.function, number_in(cell)));
    // Rows keep their labels from the full table, so dropping column 1 of 0 to 3 leaves 0, 2 and
    // 3.
    labels.append(cell.column);
  }
  return pandas::pd().frame(rows, labels, nb::make_tuple("metric", "function", "value"));
}

nb::object create_time_config(nb::handle frame, nb::handle settings) {
  // Given settings are changed in place and returned, so the caller's object gets the new times
  // too; a new object is made only when none are given.
  Settings result(truth(settings) ? nb::borrow(settings) : defined_class(varnith)());
  const std::vector<Cell> cells = cells_of(pandas::Frame(frame));

  PerPhase<Distribution> times;
  for (const PhaseNames& phase : kPhases) {
    times[phase.phase] = {look_up(cells, table::kMean, phase),
                          look_up(cells, table::kStddev, phase)};
  }
  result.set_time_param(make_time_data(times));

  const auto values = Dict<std::string>::make();
  for (const Cell& cell : cells) values.put(cell.function + "_" + cell.metric, cell.value);
  // The log analysis skips this line by its `csvfile` prefix, which must therefore stay the same
  // in both places.
  print_line("csvfile:{}", json().encode(values));
  return result;
}

}  // namespace vantor_tools
