// The methods of `KivTFCallback` and `TFModel`, which make each epoch of `fit` a device phase.
#pragma once

#include "morvane/core/allocator.h"

namespace morvane::keras_training {

// `KivTFCallback` and `TFModel`, for their methods' `super`, and the two brackets.
inline interop::ClassHandle callback_class;
inline interop::ClassHandle model_class;
inline interop::ClassHandle opener_class;
inline interop::ClassHandle closer_class;

struct Callback : interop::View {
  using View::View;

  void init(nb::handle allocator, const nb::tuple& args, const nb::dict& kwargs) const;
  void on_epoch_begin(nb::handle epoch, nb::handle logs) const;
  void on_epoch_end(nb::handle epoch, nb::handle logs) const;
  void on_train_end(nb::handle epoch, nb::handle logs) const;

 private:
  Allocator allocator() const { return get<Allocator>("kiv"); }
};

// A Keras callback, as Keras calls it.
struct KerasCallback : interop::View {
  using View::View;

  // Through `super`, from a subclass.
  template <class... Args>
  void init(Args&&... args) const {
    call("__init__", std::forward<Args>(args)...);
  }

  void on_epoch_begin(nb::handle epoch, nb::handle logs) const {
    call("on_epoch_begin", epoch, logs);
  }
  void on_epoch_end(nb::handle epoch, nb::handle logs) const { call("on_epoch_end", epoch, logs); }
  void on_train_end(nb::handle logs) const { call("on_train_end", logs); }
};

// Passes some of Keras's calls on to a `KivTFCallback`, so that it can sit at both ends of the
// program's callbacks: first where an epoch begins, last where an epoch or the training ends.
struct Bracket : interop::View {
  using View::View;

  // `handle` is that of the class.
  void init(interop::ClassHandle handle, nb::handle callback) const;
  void on_epoch_begin(nb::handle epoch, nb::handle logs) const {
    callback().on_epoch_begin(epoch, logs);
  }
  void on_epoch_end(nb::handle epoch, nb::handle logs) const {
    callback().on_epoch_end(epoch, logs);
  }
  void on_train_end(nb::handle logs) const { callback().on_train_end(logs); }

 private:
  KerasCallback callback() const { return get<KerasCallback>("callback"); }
};

// Drives the allocator that the module binds as `TensorflowMorvane`.
void fit(nb::handle model, const nb::tuple& args, const nb::dict& options);

}  // namespace morvane::keras_training
