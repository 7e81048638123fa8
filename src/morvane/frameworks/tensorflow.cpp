// morvane.tensorflow: the allocator for TensorFlow, and a Keras model whose `fit` drives it.

#include "morvane/frameworks/keras_training.h"
#include "morvane/frameworks/switchable.h"
#include "morvane/frameworks/tf_allocator.h"

namespace morvane {
namespace {

using namespace interop;
using keras_training::Bracket;
using keras_training::Callback;

[[noreturn]] void refuse(const char* operation) {
  raise(PyExc_NotImplementedError, "{}() is not implemented", operation);
}

void declare_allocator() {
  Class allocator("TensorflowMorvane", {global("Morvane")});
  allocator
      .doc("Carries a TensorFlow program across restarts. Constructing it restores the checkpoint.")
      .def("__init__", &TfAllocator::init, recorded(), arg("model"), arg("optimizer") = nb::none(),
           arg("scheduler") = nb::none(), arg("device") = "any", var_kwargs(),
           doc("Each further keyword argument is saved and restored under its name."))
      .def("save_checkpoint", &TfAllocator::save, recorded());
  for (const char* name : {"load_checkpoint", "move_models_to_device"}) {
    allocator.def(name, [name](nb::handle /*self*/) { refuse(name); }, recorded());
  }
  tensorflow_morvane = allocator
                           .def(
                               "move_tensor_to_device",
                               [](nb::handle, nb::handle) { refuse("move_tensor_to_device"); },
                               recorded(), arg("tensor_data"))
                           .create({unless_switched_off()});
}

// A callback that passes some of Keras's calls on to a `KivTFCallback`.
Class bracket(const char* name, const nb::object& base) {
  Class bracket(name, {base});
  bracket.def(
      "__init__",
      [handle = bracket.handle()](const Bracket& self, nb::handle callback) {
        self.init(handle, callback);
      },
      arg("callback"));
  return bracket;
}

void declare_keras_classes() {
  const Keras keras = tensorflow().keras();
  const nb::object base = keras.callback_type();
  const Parameter logs = arg("logs") = nb::none();
  keras_training::callback_class =
      Class("KivTFCallback", {base})
          .doc("Makes each epoch a device phase, and the end of training the end of the job.")
          .def("__init__", &Callback::init, recorded(), arg("kiv"), var_args(), var_kwargs())
          .def("on_epoch_begin", &Callback::on_epoch_begin, recorded(), arg("epoch"), logs)
          .def("on_epoch_end", &Callback::on_epoch_end, recorded(), arg("epoch"), logs)
          .def("on_train_end", &Callback::on_train_end, recorded(), arg("epoch"), logs)
          .create();
  keras_training::opener_class =
      bracket("_EpochOpener", base)
          .doc("Begins an epoch's device phase before the program's callbacks see the epoch begin.")
          .def("on_epoch_begin", &Bracket::on_epoch_begin, arg("epoch"), logs)
          .create();
  keras_training::closer_class =
      bracket("_EpochCloser", base)
          .doc("Ends an epoch's device phase, and the job, after the program's callbacks.")
          .def("on_epoch_end", &Bracket::on_epoch_end, arg("epoch"), logs)
          .def("on_train_end", &Bracket::on_train_end, logs)
          .create();

  keras_training::model_class =
      Class("TFModel", {keras.model_type()})
          .doc("A base for Keras models whose fit() borrows a GPU and resumes after each restart.")
          .def("__init__",
               [](nb::handle self) { KerasModel(super(keras_training::model_class, self)).init(); })
          .def("fit", keras_training::fit, var_args(), var_kwargs(),
               doc("As Keras's fit(), but it chooses initial_epoch itself and returns nothing."))
          .create();
}

}  // namespace

INTEROP_MODULE(tensorflow, m) {
  m.import("logging");
  m.import_from("morvane.morvane", {"Morvane", "ReleasePolicy"});
  import_allocator_support(m);
  m.import("tensorflow", "tf");
  m.add_logger();

  declare_allocator();
  declare_keras_classes();
}

}  // namespace morvane
