#include "morvane/frameworks/keras_training.h"

#include "morvane/frameworks/tf_views.h"

namespace morvane::keras_training {
namespace {

using namespace interop;

// The program's callbacks go between the two ends of ours. An epoch begins for them once its GPU is
// settled: a hand-over ends the process at that point, and the restart begins that epoch again, so
// a schedule or a counter would see it twice. And they have seen an epoch or the training end
// before a hand-over can end the process.
nb::object callbacks_with(const nb::object& own, const nb::object& given) {
  if (given.is_none()) {
    logger().debug("user calbaks is not registered");
    return own;
  }
  logger().debug("user calbaks is registered");
  List<> around = List<>::make();
  around.push_back(defined_class(opener_class)(own));
  if (nb::isinstance<nb::list>(given)) {
    around.extend(given);
    // The caller's list holds ours afterwards.
    List<>(given).push_back(own);
  } else {
    around.push_back(given);
  }
  around.push_back(defined_class(closer_class)(own));
  return around;
}

}  // namespace

void Callback::init(nb::handle allocator, const nb::tuple& args, const nb::dict& kwargs) const {
  set("kiv", allocator);
  KerasCallback(super(callback_class, *this)).init(*args, **kwargs);
}

void Bracket::init(ClassHandle handle, nb::handle callback) const {
  KerasCallback(super(handle, *this)).init();
  set("callback", callback);
}

void Callback::on_epoch_begin(nb::handle /*epoch*/, nb::handle /*logs*/) const {
  allocator().begin_phase();
}

void Callback::on_epoch_end(nb::handle epoch, nb::handle /*logs*/) const {
  allocator().update_state_dict("epoch_count"_a = epoch);
  allocator().end_phase("release_policy"_a = release_policies().no_release());
}

// However it ended: a callback such as EarlyStopping may have stopped it before its last epoch.
void Callback::on_train_end(nb::handle /*epoch*/, nb::handle /*logs*/) const {
  allocator().update_state_dict("completed"_a = true);
  allocator().finalize();
}

// The allocator that `fit` drives: a `TensorflowMorvane`, or the no-op one, which restores nothing.
struct FitAllocator : Allocator {
  using Allocator::Allocator;

  bool lends() const { return !type().is(global("NoopMorvane")); }
  nb::object start_epoch() const { return nb::getattr(*this, "start_epoch", nb::int_(0)); }
  // However it ended: a callback such as EarlyStopping may have stopped it early.
  bool training_has_ended() const {
    return truth(nb::getattr(*this, "completed", nb::bool_(false)));
  }
};

// TensorFlow maps nearly all the memory of every GPU that it sees at its first GPU operation, and
// computes on its first: outside restart mode the GPU granted need be neither, and the others are
// other jobs'. A process that is started again on each GPU granted sees that one alone.
void refuse_every_gpu(const FitAllocator& allocator) {
  if (!allocator.lends() || allocator.use_restart() || !tensorflow().sees_gpus()) return;
  raise(PyExc_RuntimeError,
        "TFModel.fit() lends a GPU only in restart mode, since TensorFlow would take the memory of "
        "every GPU that it sees: set KIV_USE_RESTART=1");
}

void fit(nb::handle model, const nb::tuple& args, const nb::dict& options) {
  if (options.contains("initial_epoch")) {
    raise(PyExc_TypeError,
          "TFModel.fit() takes no initial_epoch: it starts from the epoch that the job's "
          "checkpoint gives, after a restart too");
  }
  // Looked up at each use, as a program may replace it. Under `--without-kiv` the module's
  // decorator has bound the no-op allocator there.
  const FitAllocator allocator(global("TensorflowMorvane")("model"_a = model));
  refuse_every_gpu(allocator);
  // In an earlier run of the program, which has ended since.
  if (allocator.training_has_ended()) {
    logger().info("TFModel.fit() trains nothing: the job's training has ended already");
    return;
  }
  const nb::object given = Dict<>(options).find(nb::str("callbacks")).value_or(nb::none());
  options["callbacks"] = callbacks_with(defined_class(callback_class)(allocator), given);
  options["initial_epoch"] = allocator.start_epoch();
  KerasModel(super(model_class, model)).fit(*args, **options);
}

}  // namespace morvane::keras_training
