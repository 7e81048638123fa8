#include "vantor_tools/table_writer.h"

#include "vantor_tools/command.h"
#include "vantor_tools/table_layout.h"

namespace vantor_tools {
namespace {

using namespace interop;

// What `csv.writer` returns.
struct CsvWriter : View {
  using View::View;
  void write_rows(nb::handle rows) const { call("writerows", rows); }
};

class Table {
 public:
  template <class Value>
  void add_column(const char* metric, const char* function, const Value& value) {
    metrics_.append(metric);
    functions_.append(function);
    values_.append(value);
  }

  template <class Value>
  void add_block(const table::Block& block, const PhaseStatistics& statistics,
                 Value (Statistics::*figure)() const) {
    pad_to(block.first_column);
    for (const PhaseNames& phase : kPhases) {
      add_column(block.metric, phase.table_label, (statistics[phase.phase].*figure)());
    }
    pad_to(block.first_column + table::kBlockWidth);
  }

  void write(nb::handle file) const {
    const CsvWriter writer(import_from("csv", "writer")(file, "lineterminator"_a = "\n"));
    writer.write_rows(nb::make_tuple(metrics_, functions_, values_));
  }

 private:
  // The reader discards columns labelled "proc". With a metric label too they would be duplicates,
  // which pandas renames.
  void pad_to(std::size_t column) {
    while (values_.size() < column) add_column("", "proc", "");
  }

  nb::list metrics_;
  nb::list functions_;
  nb::list values_;
};

}  // namespace

void write_table(const std::string& path, const std::vector<JobTimeline>& jobs,
                 const PhaseStatistics& statistics) {
  std::string uuids;
  for (const JobTimeline& job : jobs) uuids += (uuids.empty() ? "" : " ") + job.job();
  double total = 0;
  for (const PhaseNames& phase : kPhases) total += statistics[phase.phase].sum();

  Table table;
  table.add_column("job", "job_uuid", uuids);
  table.add_column(table::kTime.metric, "total", total);
  table.add_block(table::kTime, statistics, &Statistics::sum);
  table.add_block(table::kCount, statistics, &Statistics::count);
  table.add_block(table::kMean, statistics, &Statistics::mean);
  table.add_block(table::kStddev, statistics, &Statistics::stddev);
  with_file(path, "w", [&](nb::handle file) { table.write(file); });
}

}  // namespace vantor_tools
