#include "morvane/frameworks/keras_training.h"

namespace morvane::keras_training {
namespace {

using namespace interop;

// Ours comes last, so that the program's own callbacks have run before a hand-over ends the
// process.
nb::object callbacks_with(const nb::object& own, const nb::object& given) {
  if (given.is_none()) {
    logger().debug("user calbaks is not registered");
    return own;
  }
  logger().debug("user calbaks is registered");
  if (!nb::isinstance<nb::list>(given)) return to_python(std::vector{given, own});
  List<>(given).push_back(own);
  return given;
}

}  // namespace

void Callback::init(nb::handle allocator, const nb::tuple& args, const nb::dict& kwargs) const {
  set("kiv", allocator);
  super("KivTFCallback", *this).attr("__init__")(*args, **kwargs);
}

void Callback::on_epoch_begin(nb::handle /*epoch*/, nb::handle /*logs*/) const {
  allocator().begin_phase();
}

void Callback::on_epoch_end(nb::handle epoch, nb::handle /*logs*/) const {
  allocator().update_state_dict("epoch_count"_a = epoch);
  allocator().end_phase("release_policy"_a = global("ReleasePolicy").attr("NO_RELEASE"));
}

void Callback::on_train_end(nb::handle /*epoch*/, nb::handle /*logs*/) const {
  allocator().finalize();
}

void fit(nb::handle model, const nb::tuple& args, const nb::dict& options) {
  const nb::object allocator = global("TensorflowMorvane")("model"_a = model);
  options["callbacks"] =
      callbacks_with(global("KivTFCallback")(allocator), options.attr("get")("callbacks"));
  if (options.contains("initial_epoch")) {
    raise(PyExc_TypeError, "fit() got multiple values for keyword argument 'initial_epoch'");
  }
  // The no-op allocator restores nothing.
  options["initial_epoch"] = nb::getattr(allocator, "start_epoch", nb::int_(0));
  super("TFModel", model).attr("fit")(*args, **options);
}

}  // namespace morvane::keras_training
