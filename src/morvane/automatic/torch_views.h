// Views of PyTorch's objects. They need the module to have called `import_torch`.
#pragma once

#include "interop/interop.h"

namespace morvane::automatic {

inline void import_torch(const interop::Module& m) {
  m.import("torch");
  m.import_from("torch", {"Tensor"});
}

inline nb::object torch() { return interop::global("torch"); }

// Unlike isinstance(), this runs no Python code, which matters on every torch call.
inline bool has_type(nb::handle value, nb::handle type) {
  return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr())) != 0;
}

// Runs the body unseen by torch function modes, so tensors show where they really lie.
template <class Body>
void unhooked(Body&& body) {
  interop::with(torch().attr("_C").attr("DisableTorchFunction")(), std::forward<Body>(body));
}

struct Device : interop::View {
  using View::View;

  static nb::object python_type() { return torch().attr("device"); }
  static Device named(const std::string& name) { return Device(python_type()(name)); }
  static bool is_cuda_device(nb::handle value) {
    return has_type(value, python_type()) && Device(value).is_cuda();
  }

  std::string kind() const { return get<std::string>("type"); }
  bool is_cuda() const { return kind() == "cuda"; }
  std::optional<std::int64_t> index() const { return get<std::optional<std::int64_t>>("index"); }
  bool same_as(const Device& other) const { return interop::equal(*this, other); }
};

struct Tensor : interop::View {
  using View::View;

  static nb::object python_type() { return interop::global("Tensor"); }

  Device device() const { return get<Device>("device"); }
  bool is_cuda() const { return get<bool>("is_cuda"); }
  nb::object device_index() const { return call("get_device"); }
  bool is_leaf() const { return get<bool>("is_leaf"); }
  std::optional<Tensor> grad() const { return get<std::optional<Tensor>>("grad"); }
  std::optional<Tensor> view_base() const { return get<std::optional<Tensor>>("_base"); }

  nb::object dtype() const { return get("dtype"); }
  nb::object numel() const { return call("numel"); }
  nb::object size() const { return call("size"); }
  nb::object stride() const { return call("stride"); }
  nb::object storage() const { return call("untyped_storage"); }
  nb::object storage_offset() const { return call("storage_offset"); }
  nb::object use_count() const { return call("_use_count"); }
  bool is_conj() const { return call<bool>("is_conj"); }
  bool is_neg() const { return call<bool>("is_neg"); }
  bool is_inference() const { return call<bool>("is_inference"); }

  void set_data(const Tensor& data) const { set("data", data); }
};

// A dict's value, or an invalid object, in a single lookup.
inline nb::object lookup(nb::handle dict, nb::handle key) {
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (value == nullptr && PyErr_Occurred() != nullptr) throw nb::python_error();
  return nb::borrow(value);
}

// From a CUDA index to a device.
using DeviceMap = interop::Dict<std::optional<std::int64_t>, Device>;

}  // namespace morvane::automatic
