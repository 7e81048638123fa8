// Uses each feature of the interop layer once, for test_interop.py.

#include <pthread.h>

#include <stdexcept>

#include "interop/cached_lookups.h"
#include "interop/interop.h"
#include "interop/interpreter_private.h"

using namespace interop;

namespace {

nb::tuple typed(std::int64_t count, double ratio, bool flag, const std::string& text,
                std::optional<std::int64_t> limit, nb::handle items, nb::handle anything) {
  return nb::make_tuple(count, ratio, flag, text, limit, items, anything);
}

nb::tuple variadic(nb::handle a, nb::handle b, nb::handle c, nb::handle rest, nb::handle only,
                   nb::handle more) {
  return nb::make_tuple(a, b, c, rest, only, more);
}

nb::object make_closure(nb::handle value) {
  return function(
      "make_closure.<locals>.inner", [](nb::handle captured) { return captured; },
      capture(nb::borrow(value)));
}

nb::object run_finally(nb::handle body, nb::handle cleanup) {
  return try_finally([&] { return body(); }, [&] { cleanup(); });
}

nb::object run_except(nb::handle body, nb::handle types, nb::handle handler) {
  return try_except([&] { return body(); }, types,
                    [&](nb::handle error) { return handler(error); });
}

void run_with(nb::handle manager, nb::handle body) {
  with(manager, [&](nb::handle entered) { body(entered); });
}

void call_forever(const nb::object& callback) {
  while (true) run_finally(callback, callback);
}

// Calls `callable` from a thread that Python did not start, as a library's worker would. Returns
// whether that thread unwound to its end.
bool call_in_own_thread(const nb::object& callable) {
  struct Work {
    PyObject* callable;
    bool unwound = false;
  } work{callable.ptr()};
  const auto run = [](void* argument) -> void* {
    auto& work = *static_cast<Work*>(argument);
    const PyGILState_STATE state = PyGILState_Ensure();
    const ScopeExit release([&] {
      PyGILState_Release(state);
      work.unwound = true;
    });
    nb::object result = nb::steal(PyObject_CallNoArgs(work.callable));
    if (!result.is_valid()) PyErr_Clear();
    return nullptr;
  };
  pthread_t thread{};
  if (const int status = pthread_create(&thread, nullptr, run, &work); status != 0) {
    errno = status;
    raise_errno();
  }
  const nb::gil_scoped_release released;
  pthread_join(thread, nullptr);
  return work.unwound;
}

}  // namespace

INTEROP_MODULE(interop_probe, m) {
  m.def("private_interpreter_members", [] {
    nb::list members;
    for (const interpreter_private::Member& member : interpreter_private::kMembers) {
      members.append(nb::make_tuple(nb::str(member.module.data(), member.module.size()),
                                    nb::str(member.name.data(), member.name.size())));
    }
    return members;
  });
  m.import_from("abc", {"ABC", "abstractmethod"});
  m.constant("replaceable", 1);

  m.def("typed", typed, arg("count", "int") = 0, arg("ratio", "float") = 0.0,
        arg("flag", "bool") = false, arg("text", "str") = "", arg("limit", "Optional[int]") = 0,
        arg("items", "list[int]") = nb::none(), arg("anything", "Other") = nb::none(),
        returns("tuple"), doc("Returns its arguments."));
  m.def("variadic", variadic, arg("a"), arg("b"), arg("c") = 3, var_args("rest"),
        keyword_only("only"), var_kwargs("more"));
  m.def("three", [](nb::handle, nb::handle, nb::handle) {}, arg("a"), arg("b"), arg("c"));
  m.def("read_global", [] { return global("replaceable"); });
  m.def("read_remembered_global", [] { return module_value<"replaceable">(); });
  m.def("remembered_tag", [](nb::handle type) { return class_value<"tag">(type); }, arg("cls"));
  // Empty where the class itself holds nothing under the name.
  m.def(
      "own_class_entry",
      [](nb::handle type, const nb::str& name) {
        PyObject* value = interpreter_private::own_class_entry(
            reinterpret_cast<PyTypeObject*>(type.ptr()), name.ptr());
        if (value == nullptr && PyErr_Occurred() != nullptr) throw nb::python_error();
        return value == nullptr ? nb::tuple() : nb::make_tuple(nb::handle(value));
      },
      arg("cls"), arg("name"));
  m.def("make_closure", make_closure, arg("value"));
  m.def("run_finally", run_finally, arg("body"), arg("cleanup"));
  m.def("run_except", run_except, arg("body"), arg("types"), arg("handler"));
  m.def("run_with", run_with, arg("manager"), arg("body"));
  m.def("throw_from_cpp", [] { throw std::invalid_argument("from C++"); });
  m.def("call_forever", call_forever, arg("callback"));
  m.def("exit_thread", [] { pthread_exit(nullptr); });
  m.def("call_in_own_thread", call_in_own_thread, arg("callable"));
  m.def("pop_back", [](const List<>& items) { return items.pop_back(); }, arg("items"));
  m.def(
      "extend", [](const List<>& items, nb::handle more) { items.extend(more); }, arg("items"),
      arg("more"));
  m.def(
      "push_back", [](const Deque<>& items, const nb::object& item) { items.push_back(item); },
      arg("items"), arg("item"));
  m.def("pop_front", [](const Deque<>& items) { return items.pop_front(); }, arg("items"));
  m.add_logger();
  m.def("logger_name", [] { return logger().attr("name"); });

  static ClassHandle shape;
  shape = Class("Shape", {global("ABC")})
              .def(
                  "area", [](nb::handle) {}, decorated(global("abstractmethod")))
              .def("lineage", [](nb::handle self) { return super(shape, self).attr("lineage")(); })
              .property("size", [](nb::handle self) -> nb::object { return self.attr("_size"); })
              .setter(
                  "size", [](nb::handle self, int size) { self.attr("_size") = size; },
                  arg("size", "int"))
              .class_method("kind", [](nb::handle cls) { return cls; })
              .static_method("sides", [] { return 4; })
              .create();

  // Two classes of one name: each method's `super` starts after its own class.
  for (const char* tag : {"FirstTwin", "Twin"}) {
    Class twin("Twin");
    twin.attribute("tag", tag).def("lineage", [handle = twin.handle()](nb::handle self) {
      return nb::make_tuple(defined_class(handle).attr("tag"),
                            super(handle, self).attr("lineage")());
    });
    twin.create();
    m.constant(tag, global("Twin"));
  }

  const Class unfinished("Unfinished");
  m.def(
      "super_of_unfinished",
      [handle = unfinished.handle()](nb::handle self) { return super(handle, self); }, arg("self"));
  m.def("super_of_none", [](nb::handle self) { return super(ClassHandle(), self); }, arg("self"));

  // Lets a test fail a run of this module half-way, as a missing dependency would.
  if (nb::hasattr(m, "abort_definition")) raise(m.attr("abort_definition"));
}
