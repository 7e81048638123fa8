// A client's gRPC channel: deadlines, reconnection, and errors that a user can act on.
#pragma once

#include "interop/interop.h"

namespace gpu_assigner {

enum class Deadline : std::uint8_t { kUsual, kNone };

// The part of a `Client` object that talks to the server.
class Connection : public interop::View {
 public:
  using View::View;

  // Does not connect yet; the first call does.
  void open(const std::string& address, int port) const;

  // Returns the reply. Raises TimeoutError if the server cannot be reached or does not answer in
  // time, and RuntimeError if it refuses the call.
  nb::object send(const char* call_name, nb::handle request,
                  Deadline deadline = Deadline::kUsual) const;

 private:
  [[noreturn]] void raise_for(const char* call_name, nb::handle error) const;
};

}  // namespace gpu_assigner
