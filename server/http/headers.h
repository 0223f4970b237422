// Headers: the header fields of a request or a response, in arrival order, with names compared
// without regard to ASCII case. A value type, independent of the socket layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::server::http {

// ASCII case-insensitive equality (header names, media types, method names).
bool iequals(std::string_view a, std::string_view b);
// The text without the blanks and tabs at either end.
std::string_view trim_ows(std::string_view s);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Adds a field after the others of that name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  // Removes every field of that name.
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace qx::server::http
