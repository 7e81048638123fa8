// Views of pandas, for the modules that bind it as `pd`.
#pragma once

#include "interop/interop.h"

namespace vantor_tools::pandas {

// A `pandas.Series` of numbers.
struct Series : interop::View {
  using View::View;

  Series without_missing() const { return call<Series>("dropna"); }
  nb::object mean() const { return call("mean"); }
  nb::object median() const { return call("median"); }
  nb::object stddev() const { return call("std"); }
};

// A `pandas.DataFrame`.
struct Frame : interop::View {
  using View::View;

  // One column for the names of the column labels' levels, and one for the values.
  Frame melted() const { return call<Frame>("melt"); }
  Frame with_columns_renamed(const nb::dict& names) const {
    return call<Frame>("rename", "columns"_a = names);
  }
  Frame columns(const std::vector<std::string>& names) const {
    return Frame((*this)[interop::to_python(names)]);
  }
  // Each row as its index, then its values.
  interop::Iterable<interop::List<>> rows() const {
    return call<interop::Iterable<interop::List<>>>("itertuples");
  }
};

// The module, as the running module has bound it.
struct Pandas : interop::View {
  using View::View;

  // With the given rows of column labels.
  Frame read_csv(nb::handle path, const std::vector<int>& header_rows) const {
    return call<Frame>("read_csv", path, "header"_a = header_rows);
  }
  Frame frame(const nb::list& rows, const nb::list& index, const nb::tuple& columns) const {
    return call<Frame>("DataFrame", rows, "index"_a = index, "columns"_a = columns);
  }
  Series numbers(const nb::list& values) const {
    return call<Series>("Series", values, "dtype"_a = "float64");
  }
};

inline Pandas pd() { return interop::global<Pandas>("pd"); }

}  // namespace vantor_tools::pandas
