// The texts of a report: the failures the front adds as warnings, the one-line summary of a
// pass and the "Last pass" block of `status`.
#pragma once

#include <string>
#include <string_view>

#include "sync/engine/report.h"

namespace qx::sync {

// Append "pull from {host} failed: {error}" and "push failed: {error}" (not logged).
void add_pull_failure(engine::SyncReport& report, std::string_view host, std::string_view error);
void add_push_failure(engine::SyncReport& report, std::string_view error);

// The one-line summary of the pass by its mode, then "; " and the warnings joined by "; ".
std::string summary_line(const engine::SyncReport& report);
// The "Last pass" block of `status`, every line ended by a line feed.
std::string render_last_pass(const engine::SyncReport& report);

}  // namespace qx::sync
