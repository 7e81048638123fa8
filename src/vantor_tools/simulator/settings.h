// The view of a `Varnith`, and the logic of its methods.
#pragma once

#include <algorithm>
#include <string>

#include "interop/interop.h"
#include "vantor_tools/phases.h"

namespace vantor_tools {

// The names of a phase's two fields in `JobStateTimeData`.
inline std::string mean_field(const PhaseNames& phase) { return phase.name + std::string("_mean"); }
inline std::string stddev_field(const PhaseNames& phase) {
  return phase.name + std::string("_stddev");
}
// The command-line option that sets a field.
inline std::string option_for(std::string field) {
  std::ranges::replace(field, '_', '-');
  return "--" + field;
}

// The settings' parser.
struct OptionParser : interop::Parser {
  using Parser::Parser;
  nb::object default_of(const std::string& field) const { return call("get_default", field); }
};

// What that parser gives. The phases' fields are named after the phases.
struct Options : interop::View {
  using View::View;
  nb::object njob() const { return get("njob"); }
  nb::object nepoch() const { return get("nepoch"); }
  nb::object csvfile() const { return get("csvfile"); }
  nb::object job_start_time_range() const { return get("job_start_time_range"); }
  nb::object field(const std::string& name) const { return nb::getattr(*this, name.c_str()); }
};

// A `JobStateTimeData`: a mean and a standard deviation for each phase.
struct TimeData : interop::View {
  using View::View;
  nb::object mean(const PhaseNames& phase) const {
    return nb::getattr(*this, mean_field(phase).c_str());
  }
  nb::object stddev(const PhaseNames& phase) const {
    return nb::getattr(*this, stddev_field(phase).c_str());
  }
};

// What the runner and the engine read. It goes through the properties, which a subclass may
// override.
struct Settings : interop::View {
  using View::View;

  OptionParser parser() const { return get<OptionParser>("parser"); }
  void parse(nb::handle arguments) const { call("parse", arguments); }
  nb::object attribute_map() const { return get("__dict__"); }

  std::int64_t njob() const { return get<std::int64_t>("njob"); }
  std::int64_t nepoch() const { return get<std::int64_t>("nepoch"); }
  nb::object csvfile() const { return get("csvfile"); }
  nb::object scheduler_type() const { return get("scheduler_type"); }
  std::int64_t device_count() const { return get<std::int64_t>("dummy_gpu_device_count"); }
  std::int64_t device_memory() const {
    return get<std::int64_t>("dummy_gpu_device_memory_capacity");
  }
  interop::List<double> start_range() const {
    return get<interop::List<double>>("job_start_time_range");
  }
  // Through the phase's property, whose name is in the table of phases.
  Distribution time_of(const PhaseNames& phase) const {
    const interop::List<double> pair(attr(phase.property));
    return {pair[0], pair[1]};
  }
  void set_time_param(nb::handle times) const { set("time_param", times); }
};

// The rest is private to the module `varnith`.

// A new `JobStateTimeData`.
nb::object make_time_data(const PerPhase<Distribution>& times);

// `Varnith`, for its methods' `super` and for making one.
inline interop::ClassHandle varnith;
// `JobStateTimeData`.
inline interop::ClassHandle time_data;

// The attributes behind the properties.
struct SettingsFields : interop::View {
  using View::View;

  void init(nb::handle csvfile, nb::handle start_range, nb::handle time_param,
            nb::handle scheduler_type) const;
  void parse(nb::handle arguments) const;
  nb::tuple time_of(const PhaseNames& phase) const;

 private:
  void add_options(const interop::Parser& group) const;
};

}  // namespace vantor_tools
