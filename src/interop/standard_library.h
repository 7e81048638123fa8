// Views of the standard library's objects that more than one subsystem uses.
#pragma once

#include "interop/view.h"

namespace interop {

// An `argparse.ArgumentParser`, or one of its groups.
struct Parser : View {
  using View::View;

  template <class... Options>
  static Parser make(Options&&... options) {
    return Parser(import_from("argparse", "ArgumentParser")(std::forward<Options>(options)...));
  }

  template <class... Args>
  void add(Args&&... args) const {
    call("add_argument", std::forward<Args>(args)...);
  }
  Parser add_group(const char* title) const { return call<Parser>("add_argument_group", title); }

  // Of this process's command line.
  template <class Arguments = nb::object>
  Arguments parse() const {
    return call<Arguments>("parse_args");
  }

  // Passes over the words that it does not know.
  template <class Arguments>
  Arguments parse_known(const std::vector<std::string>& words) const {
    return call<List<Arguments>>("parse_known_args", words).front();
  }
};

// A `threading.Lock`. Waiting for it lets other threads and signal handlers run.
struct Lock : View {
  using View::View;

  static Lock make() { return Lock(import_from("threading", "Lock")()); }
  void lock() const { call("acquire"); }
  bool try_lock() const { return call<bool>("acquire", "blocking"_a = false); }
  void unlock() const { call("release"); }
};

// `os.environ`. Writing to it changes the process's own environment, and Python code sees it.
Dict<std::string, std::string> environment();

// `signal.signal(number, handler)`.
void set_handler_of_signal(int number, nb::handle handler);

// Such as "SIGTERM".
std::string signal_name(int number);

// As in `os.path`.
namespace path {

std::string join(std::string_view directory, std::string_view name);
std::string absolute(std::string_view path);
std::string real(std::string_view path);
std::string expand_user(std::string_view path);
std::string directory_name(std::string_view path);
std::string base_name(std::string_view path);
std::string without_extension(std::string_view path);
bool exists(std::string_view path);
bool is_same_file(std::string_view one, std::string_view other);

}  // namespace path

// With its missing parents, which get the default mode. One that exists is no error.
void make_directories(std::string_view path, int mode = 0777);

// What `getaddrinfo` finds first for a stream.
struct StreamAddress {
  nb::object family;
  // As `bind` takes it: the host's address and the port, and for IPv6 two more.
  List<> address;
};

// The module `socket`. A module that imports it reaches it through
// `global<SocketModule>("socket")`, as `os`.
struct SocketModule : View {
  using View::View;

  static SocketModule imported() { return SocketModule(import("socket")); }

  std::string host_name() const { return call<std::string>("gethostname"); }
  // IPv4 only. Raises OSError for a name that does not resolve.
  std::string address_of_host(std::string_view name) const {
    return call<std::string>("gethostbyname", name);
  }
  StreamAddress first_stream_address(std::string_view host, int port) const;
  // Listens there for a moment. Raises OSError if it cannot.
  void check_can_listen(const StreamAddress& address) const;
};

// Of `threading`.

// A `threading.Thread`.
struct Thread : View {
  using View::View;

  static nb::object python_type();
  // Made by `type`, which is `python_type()` or what a module holds in its place, such as a
  // stand-in that a test puts there.
  static Thread daemon(nb::handle type, nb::handle target, const nb::tuple& args);
  static Thread current();
  static bool is_main_current();

  void start() const { call("start"); }
  // Lets the GIL go while it waits.
  void join() const { call("join"); }
  // Bound, as `start` would call it.
  nb::object run_method() const { return get("run"); }
};

// A `threading.Event`.
struct Event : View {
  using View::View;

  static Event make();
  // Bound, for a caller that only ever sets it.
  nb::object setter() const { return get("set"); }
  void wait() const { call("wait"); }
};

// A `threading.RLock`, which the thread that holds it may take again.
Lock make_reentrant_lock();

// The module `os`. A module that imports it reaches it through `global<Os>("os")`, so that a
// program or a test that replaces the name there is obeyed.
struct Os : View {
  using View::View;

  static Os imported() { return Os(import("os")); }

  // Writing to it changes the process's own environment, and Python code sees it.
  Dict<std::string, std::string> environment() const {
    return get<Dict<std::string, std::string>>("environ");
  }
  int process_id() const { return call<int>("getpid"); }
  std::string working_directory() const { return call<std::string>("getcwd"); }

  // At most `most` bytes, as UTF-8 text, which they must be.
  std::string read_text(int descriptor, int most) const;
  void write(nb::handle descriptor, std::string_view data) const;
  void remove(std::string_view path) const { call("remove", path); }
  // Its parent must exist, and it must not.
  void make_directory(std::string_view path) const { call("mkdir", path); }
  // Whether this process may read it, by its real user and group.
  bool can_read(std::string_view path) const { return call<bool>("access", path, get("R_OK")); }
  // A str, or the text of a path object such as a `pathlib.Path`.
  std::string text_of_path(nb::handle path) const { return call<std::string>("fspath", path); }

  // `waitid(P_PID, pid, options)` and `waitpid(pid, options)`, for what they do to the process,
  // not for what they return.
  void wait_for_process(int pid, int options) const { call("waitid", get("P_PID"), pid, options); }
  void wait_for_child(int pid, int options) const { call("waitpid", pid, options); }
};

// A raised exception.
struct RaisedError : View {
  using View::View;

  nb::object traceback() const { return get("__traceback__"); }
  void set_traceback(nb::handle traceback) const { set("__traceback__", traceback); }
  void set_cause(nb::handle cause) const { set("__cause__", cause); }
  // The one that was being handled when this was raised, or None.
  nb::object context() const { return get("__context__"); }
  // Of an `OSError`: its error number, and the system's text for it.
  nb::object error_number() const { return get("errno"); }
  nb::object reason() const { return get("strerror"); }
};

// `signal.signal(number, signal.SIG_IGN)`.
void ignore_signal(int number);

// `sys.flags`.
struct InterpreterFlags : View {
  using View::View;

  // `-P`, which `-I` implies. Before Python 3.11 there is only `-I`.
  bool is_safe_path() const {
    return nb::hasattr(*this, "safe_path") ? get<bool>("safe_path") : get<bool>("isolated");
  }
  // `-O`, which turns assertions off.
  bool optimizes() const { return get<bool>("optimize"); }
};

// The module `sys`. A module that imports it reaches it through `global<Sys>("sys")`, as `os`.
struct Sys : View {
  using View::View;

  static Sys imported() { return Sys(import("sys")); }

  std::vector<std::string> arguments() const { return get<std::vector<std::string>>("argv"); }
  void set_arguments(const std::vector<std::string>& words) const { set("argv", words); }
  // Where `import` looks, in order.
  List<std::string> search_path() const { return get<List<std::string>>("path"); }
  InterpreterFlags flags() const { return get<InterpreterFlags>("flags"); }
  void set_main_module(nb::handle module) const { get("modules")["__main__"] = module; }
  nb::object error_stream() const { return get("stderr"); }

  // Raises SystemExit, unless a program or a test has replaced it.
  void exit(int status) const { call("exit", status); }
  // As the interpreter reports an exception that nothing caught.
  void report(const RaisedError& error) const {
    call("excepthook", error.type(), error, error.traceback());
  }
  nb::object excepthook() const { return get("excepthook"); }
  void set_excepthook(nb::handle hook) const { set("excepthook", hook); }
};

// Bytes that must be UTF-8, as `bytes.decode()` takes them.
std::string decoded(nb::handle bytes);

// The module of that name in `sys.modules`, or nothing if none has imported it.
std::optional<nb::object> loaded_module(const char* name);

// The module `json`.
struct Json : View {
  using View::View;

  static Json imported() { return Json(import("json")); }

  std::string encode(nb::handle value) const { return call<std::string>("dumps", value); }
  // From a str or bytes.
  nb::object decode(nb::handle text) const { return call("loads", text); }
};

// The module `logging`, for what a `Logger` does not do.
struct Logging : View {
  using View::View;

  static Logging imported() { return Logging(import("logging")); }

  // A handler that writes to `sys.stderr`.
  nb::object stream_handler() const { return call("StreamHandler"); }
  // Sets up the root logger, unless it has handlers already.
  template <class... Options>
  void basic_config(Options&&... options) const {
    call("basicConfig", std::forward<Options>(options)...);
  }
  nb::object warning_level() const { return get("WARNING"); }
  // Whether it is the name of a level, which is case-sensitive.
  bool is_level_name(nb::handle name) const {
    return nb::isinstance<nb::int_>(call("getLevelName", name));
  }
};

}  // namespace interop
