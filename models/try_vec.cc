/*
 * Offers several readings of inner, a list of parse outcomes: the parsed events as a vector, moved
 * or copied, the same events as a JSON array, and a debug text. The event readings and the array
 * pass over outcomes that are not Parsed, so their length can be smaller than that of inner; debug
 * alone shows the other outcomes.
 */
#include <string>
#include <utility>
#include <vector>

#include "models/event.h"
#include "models/json/event_writer.h"
#include "models/json/writer.h"

namespace qx::models {

std::vector<Event> TryVec::into_events() && {
  std::vector<Event> out;
  out.reserve(inner.size());
  for (auto& outcome : inner) {
    if (auto* parsed = std::get_if<ParseOutcome::Parsed>(&outcome.value)) {
      out.push_back(std::move(parsed->event));
    }
  }
  // The events were moved out above, so the Parsed entries left behind must not be read as real
  // ones.
  inner.clear();
  return out;
}

std::vector<Event> TryVec::events() const {
  std::vector<Event> out;
  for (const auto& outcome : inner) {
    if (const auto* parsed = std::get_if<ParseOutcome::Parsed>(&outcome.value)) {
      out.push_back(parsed->event);
    }
  }
  return out;
}

void TryVec::serialize(std::string& out) const {
  out.push_back('[');
  bool first = true;
  for (const auto& outcome : inner) {
    if (const auto* parsed = std::get_if<ParseOutcome::Parsed>(&outcome.value)) {
      // The comma follows events written, not positions: Unparsed, Parsed a, Parsed b gives [a,b].
      if (!first) out.push_back(',');
      first = false;
      json::write_event(out, parsed->event);
    }
  }
  out.push_back(']');
}

std::string TryVec::debug() const {
  std::string out = "TryVec { inner: [";
  bool first = true;
  for (const auto& outcome : inner) {
    if (!first) out += ", ";
    first = false;
    if (const auto* parsed = std::get_if<ParseOutcome::Parsed>(&outcome.value)) {
      out += "Parsed(" + parsed->event.debug() + ")";
    } else if (const auto* unparsed = std::get_if<ParseOutcome::Unparsed>(&outcome.value)) {
      out += "Unparsed(";
      json::write_value(out, unparsed->value);
      out += ")";
    } else {
      out += "NotPresent";
    }
  }
  out += "] }";
  return out;
}

}  // namespace qx::models
