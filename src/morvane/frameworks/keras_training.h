// The methods of `KivTFCallback` and `TFModel`, which make each epoch of `fit` a device phase.
#pragma once

#include "morvane/core/allocator.h"

namespace morvane::keras_training {

struct Callback : interop::View {
  using View::View;

  void init(nb::handle allocator, const nb::tuple& args, const nb::dict& kwargs) const;
  void on_epoch_begin(nb::handle epoch, nb::handle logs) const;
  void on_epoch_end(nb::handle epoch, nb::handle logs) const;
  void on_train_end(nb::handle epoch, nb::handle logs) const;

 private:
  Allocator allocator() const { return get<Allocator>("kiv"); }
};

void fit(nb::handle model, const nb::tuple& args, const nb::dict& options);

}  // namespace morvane::keras_training
