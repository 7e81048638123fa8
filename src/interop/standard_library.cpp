#include "interop/standard_library.h"

namespace interop {

const detail::DequeType& detail::deque_type() {
  // Constant-initialised, so no guard: two threads that both look it up keep the same objects.
  static DequeType found = {};
  if (found.type == nullptr) {
    const nb::object type = import_from("collections", "deque");
    // What a program may have put in its place could have methods of its own.
    if (!PyType_Check(type.ptr()) ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(type.ptr()), Py_TPFLAGS_IMMUTABLETYPE)) {
      static constexpr DequeType kNone = {};
      return kNone;
    }
    const DequeType looked_up = {type.ptr(), nb::object(type.attr("append")).release().ptr(),
                                 nb::object(type.attr("popleft")).release().ptr()};
    type.inc_ref();
    found = looked_up;
  }
  return found;
}

Dict<std::string, std::string> environment() { return Os::imported().environment(); }

void set_handler_of_signal(int number, nb::handle handler) {
  import_from("signal", "signal")(number, handler);
}

std::string signal_name(int number) {
  return as<std::string>(import_from("signal", "Signals")(number).attr("name"));
}

namespace path {
namespace {

template <class Result = std::string, class... Paths>
Result ask(const char* function, Paths... paths) {
  return as<Result>(import_from("os.path", function)(paths...));
}

}  // namespace

std::string join(std::string_view directory, std::string_view name) {
  return ask("join", directory, name);
}
std::string absolute(std::string_view path) { return ask("abspath", path); }
std::string real(std::string_view path) { return ask("realpath", path); }
std::string expand_user(std::string_view path) { return ask("expanduser", path); }
std::string directory_name(std::string_view path) { return ask("dirname", path); }
std::string base_name(std::string_view path) { return ask("basename", path); }
std::string without_extension(std::string_view path) {
  return ask<List<std::string>>("splitext", path).front();
}
bool exists(std::string_view path) { return ask<bool>("exists", path); }
bool is_same_file(std::string_view one, std::string_view other) {
  return ask<bool>("samefile", one, other);
}

}  // namespace path

void make_directories(std::string_view path, int mode) {
  import_from("os", "makedirs")(path, mode, "exist_ok"_a = true);
}

namespace {

// A `socket.socket`.
struct Socket : View {
  using View::View;
  void close() const { call("close"); }
};

}  // namespace

StreamAddress SocketModule::first_stream_address(std::string_view host, int port) const {
  const List<List<>> found(call("getaddrinfo", host, port, "type"_a = get("SOCK_STREAM")));
  return {found.front().front(), List<>(found.front().back())};
}

void SocketModule::check_can_listen(const StreamAddress& address) const {
  const Socket server(call("create_server", address.address, "family"_a = address.family));
  server.close();
}

nb::object Thread::python_type() { return import_from("threading", "Thread"); }

Thread Thread::daemon(nb::handle type, nb::handle target, const nb::tuple& args) {
  return Thread(type("target"_a = target, "args"_a = args, "daemon"_a = true));
}

Thread Thread::current() { return Thread(import_from("threading", "current_thread")()); }

bool Thread::is_main_current() { return import_from("threading", "main_thread")().is(current()); }

Event Event::make() { return Event(import_from("threading", "Event")()); }

Lock make_reentrant_lock() { return Lock(import_from("threading", "RLock")()); }

void ignore_signal(int number) { set_handler_of_signal(number, import_from("signal", "SIG_IGN")); }

std::string Os::read_text(int descriptor, int most) const {
  return decoded(call("read", descriptor, most));
}

void Os::write(nb::handle descriptor, std::string_view data) const {
  call("write", descriptor, nb::bytes(data.data(), data.size()));
}

std::optional<nb::object> loaded_module(const char* name) {
  return Dict<>(import_from("sys", "modules")).find(nb::str(name));
}

std::string decoded(nb::handle bytes) {
  const auto data = as<nb::bytes>(bytes);
  return as<std::string>(checked(PyUnicode_DecodeUTF8(data.c_str(), std::ssize(data), nullptr)));
}

}  // namespace interop
