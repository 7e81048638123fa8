#include "morvane/frameworks/tf_allocator.h"

#include <array>

#include "morvane/frameworks/measured_memory.h"
#include "morvane/private_paths.h"

namespace morvane {
namespace {

using namespace interop;

constexpr int kCheckpointsKept = 3;

// One figure of the program's progress.
struct Progress {
  const char* key;       // In `state_dict`.
  const char* variable;  // The attribute, and the object in the checkpoint.
  const char* restored;  // The attribute that tells the program where to go on.
  bool is_counter;

  nb::object initial_value() const { return is_counter ? to_python(0) : to_python(false); }
};

constexpr std::array<Progress, 3> kProgress = {{
    {"epoch_count", "epoch_count", "start_epoch", true},
    {"batch_count", "batch_count", "start_batch", true},
    {"completed", "pstatus", "completed", false},
}};

// TensorFlow fills a variable that is created late only in the process that restored it. A run that
// saves before it has created one passes the value on to no one.
void warn_if_values_were_dropped(const std::string& earlier, const std::string& later) {
  const TensorFlow tf = tensorflow();
  if (tf.variable_count(later) >= tf.variable_count(earlier)) return;
  logger().warning(
      "{} lacks variables that {} has, and the next run will not get them back. Create every "
      "variable before the allocator is made",
      later, earlier);
}

}  // namespace

void TfAllocator::init(nb::handle model, nb::handle optimizer, nb::handle scheduler,
                       nb::handle device, const nb::dict& named_objects) const {
  Allocator(super(tensorflow_morvane, *this)).init(model, optimizer, scheduler, device);
  if (!model.is_none()) named_objects["models"] = model;
  if (!optimizer.is_none()) named_objects["optimizers"] = optimizer;
  if (!scheduler.is_none()) named_objects["scheduler"] = scheduler;
  set("_named_objects", named_objects);
  create_checkpoint(named_objects);
  restore();
}

void TfAllocator::create_checkpoint(const nb::dict& named_objects) const {
  const TensorFlow tf = tensorflow();
  const nb::dict objects;
  for (const Progress& figure : kProgress) {
    if (named_objects.contains(figure.variable)) {
      raise(PyExc_TypeError, "got multiple values for keyword argument {!r}", figure.variable);
    }
    attr(figure.restored) = figure.initial_value();
    attr(figure.variable) = tf.variable(figure.initial_value(), "name"_a = figure.variable);
    objects[figure.variable] = attr(figure.variable);
  }
  set("ckpt", tf.checkpoint(**objects, **named_objects));
  // The manager reads the directory, which another user could have swapped.
  private_paths::checkpoint_directory(tmp_dir(), false);
  set("manager", tf.manager(checkpoint(), tmp_dir(), kCheckpointsKept));
  logger().debug("checkpoint dir: {}", tmp_dir());
}

void TfAllocator::restore() const {
  const auto newest = manager().newest();
  if (newest) keras_state().prepare_restore(checkpoint(), *newest);
  checkpoint().restore(newest);
  for (const Progress& figure : kProgress)
    attr(figure.restored) = variable(figure.variable).value();
  // One that this process made itself is newer.
  if (!last_memory_usage()) set_last_memory_usage(measured_memory::load(tmp_dir()));
}

void TfAllocator::save() const {
  for (const auto& [key, value] : state_dict().items()) {
    for (const Progress& figure : kProgress) {
      if (!key.equal(nb::str(figure.key))) continue;
      // The program counts what it has finished; the checkpoint says what comes next.
      store(figure.key, figure.variable, figure.is_counter ? value + nb::int_(1) : value);
    }
  }
  keras_state().attach_to(checkpoint());
  private_paths::checkpoint_directory(tmp_dir(), true);
  const auto earlier = manager().newest();
  const std::string saved = manager().save();
  measured_memory::save(tmp_dir(), last_memory_usage());
  // TensorFlow makes its files with the umask.
  private_paths::make_contents_private(tmp_dir());
  if (earlier) warn_if_values_were_dropped(*earlier, saved);
}

void TfAllocator::store(const char* key, const char* name, nb::handle value) const {
  variable(name).assign(value);
  logger().debug("{} = {}", key, checkpoint().variable(name).value());
}

}  // namespace morvane
