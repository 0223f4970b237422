// Reading the configuration records from generic values, in object or positional form, with
// the system's reader messages. TOML documents arrive here converted (their date and time
// values as binary values, which no field accepts).
#include <fmt/format.h>

#include <functional>
#include <limits>

#include "models/json/messages.h"
#include "notify/config.h"

namespace qx::notify {
namespace {

namespace json = models::json;
using models::Json;

std::string unexpected(const Json& v) {
  if (v.is_binary()) return "datetime";
  return json::unexpected_value(v);
}

// Each reading method either fills `out` and returns true, or stores a message in `error` and
// returns false. Callers must stop at the first false, since a later failure would overwrite the
// message. After a failure `out` may be half filled, so the entry functions at the end return only
// the error.
struct Reader {
  bool allow_extra_elements;
  std::string error;

  // Returns false in every case, so that a check can report and leave in a single return
  // statement.
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
  bool type_error(const Json& v, std::string_view expected) {
    return fail(json::invalid_type(unexpected(v), expected));
  }

  bool boolean(const Json& v, bool& out) {
    if (!v.is_boolean()) return type_error(v, "a boolean");
    out = v.get<bool>();
    return true;
  }
  bool string(const Json& v, std::string& out) {
    if (!v.is_string()) return type_error(v, "a string");
    out = v.get_ref<const Json::string_t&>();
    return true;
  }
  // An integer from `lo` to `hi`; `expected` names the type in messages.
  template <class T>
  bool integer(const Json& v, T& out, std::string_view expected, int64_t lo, uint64_t hi) {
    // The unsigned kind has to be handled first, because the signed branch does not look at `hi`.
    // For a u16, 65535 passes here and 65536 is refused.
    if (v.is_number_unsigned()) {
      uint64_t n = v.get<uint64_t>();
      if (n > hi) return fail(json::invalid_value(json::unexpected_unsigned(n), expected));
      out = static_cast<T>(n);
      return true;
    }
    // Compares with `lo` only and so relies on non-negative numbers arriving in the unsigned kind,
    // as the TOML conversion delivers them. With `lo` 0, the value -1 is refused here.
    if (v.is_number_integer()) {
      int64_t n = v.get<int64_t>();
      if (n < lo) return fail(json::invalid_value(json::unexpected_signed(n), expected));
      out = static_cast<T>(n);
      return true;
    }
    return type_error(v, expected);
  }
  template <class T, class ReadElement>
  bool list(const Json& v, std::vector<T>& out, ReadElement read) {
    if (!v.is_array()) return type_error(v, "a sequence");
    // A given list replaces what `out` held. The default alerts are therefore not merged with
    // configured ones, and an empty list removes them all.
    out.clear();
    for (const Json& element : v) {
      // The element is created first and read in place, so members its reader does not touch keep
      // their struct defaults.
      out.emplace_back();
      if (!read(element, out.back())) return false;
    }
    return true;
  }
  bool strings(const Json& v, std::vector<std::string>& out) {
    return list(v, out, [this](const Json& e, std::string& s) { return string(e, s); });
  }

  // A record: an object by key (unknown keys ignored) or an array by position.
  template <class T>
  struct Field {
    // The position of a Field in its table is also the position of its value in the array form, so
    // reordering a table changes which positional input is accepted.
    std::string_view name;
    bool required;
    std::function<bool(Reader&, const Json&, T&)> read;
  };
  // The reader of a boolean member.
  template <class T>
  static auto flag(bool T::*member) {
    // Captures the member pointer by value, because the returned reader lives on in a static
    // table.
    return [member](Reader& r, const Json& v, T& out) { return r.boolean(v, out.*member); };
  }

  template <class T>
  bool record(const Json& v, T& out, std::string_view expected,
              const std::vector<Field<T>>& fields) {
    if (v.is_object()) {
      // Follows the order of the table and not of the input, so with several bad keys the first
      // one in the table is reported.
      for (const auto& field : fields) {
        auto it = v.find(field.name);
        if (it == v.end()) {
          if (field.required) return fail(json::missing_field(field.name));
          // An absent optional key leaves the member as the caller prepared it, which is how
          // defaults survive.
          continue;
        }
        if (!field.read(*this, *it, out)) return false;
      }
      return true;
    }
    if (v.is_array()) {
      std::string with_count = fmt::format("{} with {} elements", expected, fields.size());
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i >= v.size()) {
          // The index of the missing field serves as the reported length: the alert ["Work",
          // "Work"] stops at thresholds_minutes with length 2, against "struct AlertConfig with 4
          // elements". Missing optional values are passed over.
          if (fields[i].required) return fail(json::invalid_length(i, with_count));
          continue;
        }
        if (!fields[i].read(*this, v[i], out)) return false;
      }
      // Comes after the fields are read, so a bad value among the known positions is reported
      // before a surplus one.
      if (v.size() > fields.size() && !allow_extra_elements) {
        return fail(json::invalid_length(v.size(), "fewer elements in array"));
      }
      return true;
    }
    return type_error(v, expected);
  }

  bool alert(const Json& v, AlertConfig& out) {
    // The table is built once and shared by all later calls. Its functions must therefore use the
    // Reader passed to them and never capture `this`, which would belong to the first caller only.
    static const std::vector<Field<AlertConfig>> fields = {
        {"category", true,
         [](Reader& r, const Json& v, AlertConfig& a) { return r.string(v, a.category); }},
        {"label", false,
         [](Reader& r, const Json& v, AlertConfig& a) {
           // A null label counts as absent; an empty string is kept as a label that is present but
           // empty.
           if (v.is_null()) return true;
           a.label.emplace();
           return r.string(v, *a.label);
         }},
        {"thresholds_minutes", true,
         [](Reader& r, const Json& v, AlertConfig& a) {
           // The largest accepted value is 153722867280912930, which makes 9223372036854775800
           // seconds; one minute more would exceed INT64_MAX.
           return r.list(v, a.thresholds_minutes, [&r](const Json& e, uint64_t& n) {
             // Minutes become a span of seconds: refuse what that cannot hold.
             return r.integer(e, n, "a number of minutes that fits a span", 0,
                              kMaxThresholdMinutes);
           });
         }},
        {"positive", true,
         [](Reader& r, const Json& v, AlertConfig& a) { return r.boolean(v, a.positive); }},
    };
    return record(v, out, "struct AlertConfig", fields);
  }

  bool config(const Json& v, NotificationConfig& out) {
    using F = Field<NotificationConfig>;
    static const std::vector<F> fields = {
        {"enabled", false, flag(&NotificationConfig::enabled)},
        {"alerts", false,
         [](Reader& r, const Json& v, NotificationConfig& c) {
           return r.list(v, c.alerts,
                         [&r](const Json& e, AlertConfig& a) { return r.alert(e, a); });
         }},
        {"hourly_checkins", false, flag(&NotificationConfig::hourly_checkins)},
        {"new_day_greetings", false, flag(&NotificationConfig::new_day_greetings)},
        {"server_monitoring", false, flag(&NotificationConfig::server_monitoring)},
        {"productivity_score", false, flag(&NotificationConfig::productivity_score)},
        {"http_port", false,
         [](Reader& r, const Json& v, NotificationConfig& c) {
           return r.integer(v, c.http_port, "u16", 0, std::numeric_limits<uint16_t>::max());
         }},
    };
    // Has to run before the record is read: a plain NotificationConfig has no alerts, so without
    // this line an input lacking the "alerts" key would end up with none. An empty object yields
    // exactly the built-in defaults.
    out = default_config();
    return record(v, out, "struct NotificationConfig", fields);
  }

  // Only "type" is required. Unlike an alert's label, a null "regex" is an error, because its
  // reader accepts nothing but a string.
  bool category_spec(const Json& v, CategorySpec& out) {
    static const std::vector<Field<CategorySpec>> fields = {
        {"type", true,
         [](Reader& r, const Json& v, CategorySpec& s) { return r.string(v, s.type); }},
        {"regex", false,
         [](Reader& r, const Json& v, CategorySpec& s) { return r.string(v, s.regex); }},
        {"ignore_case", false, flag(&CategorySpec::ignore_case)},
    };
    return record(v, out, "struct CategorySpec", fields);
  }

  bool class_setting(const Json& v, ClassSetting& out) {
    static const std::vector<Field<ClassSetting>> fields = {
        {"id", false,
         [](Reader& r, const Json& v, ClassSetting& c) {
           // A null id is treated like a missing one and leaves the optional empty.
           if (v.is_null()) return true;
           c.id.emplace();
           return r.integer(v, *c.id, "i32", std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max());
         }},
        {"name", true,
         [](Reader& r, const Json& v, ClassSetting& c) { return r.strings(v, c.name); }},
        {"rule", true,
         [](Reader& r, const Json& v, ClassSetting& c) { return r.category_spec(v, c.rule); }},
        {"data", false,
         [](Reader&, const Json& v, ClassSetting& c) {
           // Any other value is kept whole, whatever its shape. A null and a missing key cannot be
           // told apart afterwards.
           if (!v.is_null()) c.data = v;
           return true;
         }},
    };
    return record(v, out, "struct ClassSetting", fields);
  }
};

}  // namespace

namespace detail {

// Both sources end here, the TOML file through read_config_toml and the server setting through
// config_from_json.
Result<NotificationConfig, std::string> read_config(const Json& value, bool allow_extra_elements) {
  Reader r{allow_extra_elements, {}};
  NotificationConfig config;
  if (!r.config(value, config)) return Err(std::move(r.error));
  return config;
}

}  // namespace detail

Result<NotificationConfig, std::string> config_from_json(const Json& value) {
  return detail::read_config(value, false);
}

Result<std::vector<ClassSetting>, std::string> classes_from_json(const Json& value) {
  Reader r{false, {}};
  std::vector<ClassSetting> classes;
  // One malformed class fails the whole list, so the caller gets either every class or an error.
  // An empty array is valid and gives an empty list.
  if (!r.list(value, classes,
              [&r](const Json& e, ClassSetting& c) { return r.class_setting(e, c); }))
    return Err(std::move(r.error));
  return classes;
}

}  // namespace qx::notify
