// Writers of the event's JSON form into any sink (see writer.h): the HTTP responses, the query
// results and the streaming export share them.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "models/event.h"
#include "models/instant.h"
#include "models/json/writer.h"
#include "models/time_text.h"

namespace qx::models::json {

// The instant as a JSON string in the time form ending in "Z".
template <class Out>
void write_time(Out& out, Instant t) {
  append(out, '"');
  if constexpr (std::is_same_v<Out, std::string>) {
    write_time_z(t, out);
  } else {
    thread_local std::string text;
    text.clear();
    write_time_z(t, text);
    append(out, std::string_view(text));
  }
  append(out, '"');
}

// {"id":…,"timestamp":…,"duration":…,"data":…}
template <class Out>
void write_event(Out& out, const Event& event) {
  if (event.id) {
    append(out, std::string_view("{\"id\":"));
    write_int(out, *event.id);
  } else {
    append(out, std::string_view("{\"id\":null"));
  }
  append(out, std::string_view(",\"timestamp\":"));
  write_time(out, event.timestamp);
  append(out, std::string_view(",\"duration\":"));
  write_double(out, duration::seconds(event.duration));
  append(out, std::string_view(",\"data\":"));
  write_value(out, event.data);
  append(out, '}');
}

}  // namespace qx::models::json
