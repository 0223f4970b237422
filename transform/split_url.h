// URL splitting: events whose data holds a string "url" get "$protocol", "$domain", "$path"
// and "$params" from it. Pure; any thread may call it.
#pragma once

#include <vector>

#include "models/event.h"

namespace qx::transform {

// The events in their order; each one with a string "url" that parses as a URL (or as a bare
// host name such as "a.bc/page", read as "http://a.bc/page") gains the four keys, replacing
// earlier values. Events without such a url stay unchanged. Never fails.
std::vector<models::Event> split_url_events(std::vector<models::Event> events);

}  // namespace qx::transform
