// `status`: a read-only diagnosis of sync on this device: who it is, whether the local server
// answers, the daemon's configured mode, the last saved pass, every entry of the sync folder
// with its database summary, and warnings with advice. Writes nothing but its text.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "sync/engine/sync_pass.h"

namespace qx::sync {

// The whole report. Errors: the sync folder's resolution and its classification.
engine::TextResult<std::string> status_text(engine::LocalServer& server, std::string_view host,
                                            uint16_t port, std::string_view profile);
// Writes status_text to `out` in one write.
engine::TextResult<void> print_status(engine::LocalServer& server, std::string_view host,
                                      uint16_t port, std::string_view profile, std::ostream& out);

}  // namespace qx::sync
