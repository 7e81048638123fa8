/*
 * Collects the Keras layers, optimizers and loose variables of a program and adds one object to
 * its checkpoint, holding a JSON layout and the lists of variables. Before a save the layout is
 * made from the live objects. Before a restore it is read from the file first, so that owners with
 * too few variables are built and the same object is tracked again. Saved and live owners are
 * matched by position alone, so both runs must register them in the same order.
 */
#include "morvane/frameworks/keras_state.h"

namespace morvane {
namespace {

using namespace interop;

constexpr const char* kObjectName = "keras_state";
// Must agree with `kObjectName` and with the keyword `layout` in `attach`, or the lookup finds
// nothing and the restore goes on without building.
constexpr const char* kLayoutKey = "keras_state/layout/.ATTRIBUTES/VARIABLE_VALUE";

bool is_optimizer(nb::handle value) { return tensorflow().keras().is_optimizer(value); }

// By identity: `==` on variables compares their values.
std::optional<std::int64_t> position_of(nb::handle variable, const List<>& variables) {
  for (std::int64_t i = 0; i < variables.size(); ++i) {
    if (variables[i].is(variable)) return i;
  }
  return std::nullopt;
}

// For each owner, its number of variables and its recipe. None if the checkpoint does not say.
nb::object read_layout(const std::string& path) {
  const CheckpointReader reader = tensorflow().reader(path);
  if (!reader.has(kLayoutKey)) return nb::none();
  return Json::imported().decode(reader.value(kLayoutKey));
}

void attach(const Checkpoint& checkpoint, nb::handle layout, nb::handle variables) {
  const TensorFlow tf = tensorflow();
  const TfVariable text = tf.variable(to_python(Json::imported().encode(layout)));
  checkpoint.track(kObjectName, tf.checkpoint("layout"_a = text, "values"_a = variables));
}

}  // namespace

KerasState::KerasState(nb::handle named_objects) {
  const List<> optimizers = List<>::make();
  const auto note_if_optimizer = [&](const nb::object& value) {
    // An optimizer can be reached both through its model and by itself, and is listed once.
    if (is_optimizer(value) && !position_of(value, optimizers)) optimizers.push_back(value);
  };
  const TensorFlow tf = tensorflow();
  for (const nb::object& value : tf.flatten(named_objects)) {
    if (tf.keras().is_layer(value)) {
      owners_.push_back(value);
      note_if_optimizer(KerasOwner(value).optimizer());
    } else if (tf.is_variable(value)) {
      loose_variables_.push_back(value);
    }
    note_if_optimizer(value);
  }
  // Optimizers come last because their recipes are positions among the model variables, which
  // exist only once the layers before them are built.
  owners_.extend(optimizers);
}

// Everything that an optimizer can have been built for.
List<> KerasState::model_variables() const {
  // A copy, since extending the member itself would make it grow at each call.
  const List<> variables = List<>::copy_of(loose_variables_);
  for (const KerasOwner& owner : Iterable<KerasOwner>(owners_)) {
    if (!is_optimizer(owner)) variables.extend(owner.variables());
  }
  return variables;
}

// A layer's recipe is its build configuration; an optimizer's, the positions of its variables.
nb::object KerasState::describe(const KerasOwner& owner) const {
  if (!owner.is_built()) return nb::none();
  if (!is_optimizer(owner)) return tensorflow().keras().serialize(owner.build_config());
  const List<> known = model_variables();
  std::vector<std::int64_t> positions;
  for (const nb::object& variable : owner.optimized_variables()) {
    const auto position = position_of(variable, known);
    // A variable outside the known ones has no position to save. Without a recipe, the program
    // must build this optimizer itself before a restore.
    if (!position) return nb::none();
    positions.push_back(*position);
  }
  return to_python(positions);
}

void KerasState::build(const KerasOwner& owner, nb::handle recipe) const {
  if (recipe.is_none()) return;
  if (!is_optimizer(owner)) {
    owner.build_from_config(tensorflow().keras().deserialize(recipe));
    return;
  }
  const List<> known = model_variables();
  const List<> variables = List<>::make();
  for (const std::int64_t position : Iterable<std::int64_t>(recipe)) {
    variables.push_back(known[position]);
  }
  owner.build_for(variables);
}

void KerasState::attach_to(nb::handle checkpoint) const {
  if (owners_.empty()) return;
  nb::list layout;
  nb::list variables;
  for (const KerasOwner& owner : Iterable<KerasOwner>(owners_)) {
    // A built layer with a kernel and a bias gives a count of 2 and its recipe; an unbuilt owner
    // has None for a recipe.
    layout.append(nb::make_tuple(owner.variables().size(), describe(owner)));
    variables.append(owner.variables());
  }
  attach(Checkpoint(checkpoint), layout, variables);
}

void KerasState::prepare_restore(nb::handle checkpoint, const std::string& path) const {
  const List<List<>> layout(read_layout(path));
  if (layout.is_none()) return;
  nb::list variables;
  for (std::int64_t i = 0; i < std::min(layout.size(), owners_.size()); ++i) {
    const KerasOwner owner(owners_[i]);
    const auto saved_count = as<std::int64_t>(layout[i][0]);
    if (owner.variables().size() < saved_count) build(owner, layout[i][1]);
    // Counted again, as building may have added variables. With 3 saved, an owner still at 0
    // raises, while one at 5 gets an empty list, which keeps later owners at their index.
    const std::int64_t count = owner.variables().size();
    if (count < saved_count) {
      raise(PyExc_RuntimeError,
            "Cannot restore {!r}: it has {} of the {} variables in {}. Build it before the "
            "allocator is made or fit() is called",
            owner.name(), count, saved_count, path);
    }
    // One that was saved before it was built has its variables in other positions.
    variables.append(count == saved_count ? owner.variables() : List<>::make());
  }
  attach(Checkpoint(checkpoint), layout, variables);
}

}  // namespace morvane
