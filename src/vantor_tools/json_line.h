// A line of a log that holds one JSON object. Whatever is wrong with it is a ValueError.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "interop/interop.h"

namespace vantor_tools {

// The module `json`, as the running module has bound it.
inline interop::Json json() { return interop::global<interop::Json>("json"); }

class JsonObject : public interop::View {
 public:
  using View::View;

  static JsonObject parse(nb::handle line);
  // Without its line end, which all but a torn last line have.
  static std::string text_of_line(nb::handle line);

  nb::object member(const char* name) const;

  // A number, or a text that reads as one.
  double number(const char* name) const;

  std::string text(const char* name) const;
  std::optional<std::string> text_or_null(const char* name) const;
  std::vector<JsonObject> objects(const char* name) const;

 private:
  [[noreturn]] void raise_is_not(const char* name, const char* expected) const;
};

}  // namespace vantor_tools
