// gpu_assigner.config: the settings that a scheduling policy is built with.

#include "gpu_assigner/schedulers/policy_names.h"
#include "interop/interop.h"

using namespace interop;
using gpu_assigner::kPolicies;

INTEROP_MODULE(config, m) {
  m.doc("The settings that a scheduling policy is built with.");
  const nb::object literal = import_from("typing", "Literal");
  nb::list names;
  for (const auto& policy : kPolicies) names.append(policy.name);

  // The defaults are class attributes, so an instance's `__dict__` holds only what a subclass or
  // a user has set, in their order.
  Class("Config")
      .doc("Scheduler settings. To change one, assign to it or derive from this class.")
      .attribute("SchedulerType", nb::object(literal[builtin("tuple")(names)]))
      .attribute("Command", builtin("str"))
      .attribute("_scheduler_type", kPolicies.front().name)
      // A single-GPU job may move to a GPU that is new to it while less than this fraction of that
      // GPU's memory is resident.
      .attribute("resident_memory_manager_resident_memory_threshold", 0.5)
      .property(
          "scheduler_type",
          [](nb::handle self) -> nb::object { return self.attr("_scheduler_type"); },
          returns("Config.SchedulerType"))
      .create();
}
