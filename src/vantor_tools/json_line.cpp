/*
 * Decodes a log line into a dict and reads its members as typed values, naming the member in each
 * complaint. The typed readers go through member(), so a missing name and a null value fail
 * differently, and a wrong type ends in raise_is_not().
 */
#include "vantor_tools/json_line.h"

namespace vantor_tools {

using namespace interop;

JsonObject JsonObject::parse(nb::handle line) {
  // The decoder's own message would call this line "line 1".
  const nb::object value = try_except([&] { return json().decode(line); }, PyExc_ValueError,
                                      [](nb::handle) -> nb::object { return nb::none(); });
  // Text that does not decode has become None by now, so it fails here just as valid JSON such as
  // `[1]` does.
  if (!nb::isinstance<nb::dict>(value))
    raise(PyExc_ValueError, "not a JSON object: {!r}", text_of_line(line));
  return JsonObject(value);
}

std::string JsonObject::text_of_line(nb::handle line) {
  auto text = as<std::string>(line);
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

nb::object JsonObject::member(const char* name) const {
  // The lookup returns a borrowed reference, null if the name is absent; nb::borrow below takes a
  // reference of its own.
  const nb::handle value = PyDict_GetItemString(ptr(), name);
  if (!value.is_valid()) raise(PyExc_ValueError, "{!r} is missing", name);
  return nb::borrow(value);
}

double JsonObject::number(const char* name) const {
  const nb::object value = member(name);
  // Null raises TypeError and a huge integer OverflowError, so the net is wider than ValueError.
  return try_except([&] { return as<double>(checked(PyNumber_Float(value.ptr()))); },
                    PyExc_Exception, [&](nb::handle) -> double { raise_is_not(name, "a number"); });
}

std::string JsonObject::text(const char* name) const {
  const nb::object value = member(name);
  if (!nb::isinstance<nb::str>(value)) raise_is_not(name, "a text");
  return as<std::string>(value);
}

std::optional<std::string> JsonObject::text_or_null(const char* name) const {
  if (member(name).is_none()) return std::nullopt;
  return text(name);
}

std::vector<JsonObject> JsonObject::objects(const char* name) const {
  const nb::object value = member(name);
  if (!nb::isinstance<nb::list>(value)) raise_is_not(name, "a list of objects");
  std::vector<JsonObject> items = as<std::vector<JsonObject>>(value);
  // An empty list passes.
  for (const JsonObject& item : items) {
    if (!nb::isinstance<nb::dict>(item)) raise_is_not(name, "a list of objects");
  }
  return items;
}

void JsonObject::raise_is_not(const char* name, const char* expected) const {
  raise(PyExc_ValueError, "{!r} is not {}: {!r}", name, expected, member(name));
}

}  // namespace vantor_tools
