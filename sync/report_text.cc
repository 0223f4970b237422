// The texts of a report: warnings added by the front, its summary line and its "Last pass"
// block.
#include "sync/report_text.h"

#include <fmt/format.h>

#include "models/time_text.h"

namespace qx::sync {

namespace {

using engine::PeerOutcome;
using engine::SyncMode;
using engine::SyncReport;

struct Totals {
  int64_t pulled = 0, pushed = 0;
  size_t imported = 0, skipped = 0, failed = 0;
};

int64_t events_of(const std::vector<engine::BucketReport>& buckets) {
  int64_t n = 0;
  for (const auto& b : buckets) n += b.events_new;
  return n;
}

// Each peer falls in exactly one of the three counts, so they add up to r.peers.size(). The pulled
// sum takes the buckets of each peer whatever its outcome: one imported peer with 3 and 4 new
// events and one skipped peer with no buckets give pulled 7, imported 1, skipped 1.
Totals totals(const SyncReport& r) {
  Totals t;
  for (const auto& p : r.peers) {
    t.pulled += events_of(p.buckets);
    if (std::holds_alternative<PeerOutcome::Imported>(p.outcome.value)) {
      ++t.imported;
    } else if (std::holds_alternative<PeerOutcome::Skipped>(p.outcome.value)) {
      ++t.skipped;
    } else {
      ++t.failed;
    }
  }
  t.pushed = events_of(r.pushed);
  return t;
}

// Keeps both sides of the "host / device" label visible when a report has an empty name.
std::string or_question(const std::string& s) { return s.empty() ? "?" : s; }

}  // namespace

// The text becomes one more warning, so both summary_line and render_last_pass show it.
void add_pull_failure(SyncReport& report, std::string_view host, std::string_view error) {
  report.warnings.push_back(fmt::format("pull from {} failed: {}", host, error));
}

void add_push_failure(SyncReport& report, std::string_view error) {
  report.warnings.push_back(fmt::format("push failed: {}", error));
}

// The peer total counts skipped and failed peers too: one imported and one skipped read as "from
// 1/2 peers (1 skipped, 0 failed)". Warnings follow in each mode, so a push failure added as a
// warning shows up at the end of the line.
std::string summary_line(const SyncReport& r) {
  const Totals t = totals(r);
  std::string out;
  switch (r.mode) {
    case SyncMode::kPush:
      out = fmt::format("Pushed {} new events across {} bucket(s)", t.pushed, r.pushed.size());
      break;
    case SyncMode::kPull:
      out = fmt::format("Pulled {} new events from {}/{} peers ({} skipped, {} failed)", t.pulled,
                        t.imported, r.peers.size(), t.skipped, t.failed);
      break;
    case SyncMode::kBoth:
      out = fmt::format(
          "Synced {} events in from {}/{} peers ({} skipped, {} failed); pushed {} "
          "events",
          t.pulled, t.imported, r.peers.size(), t.skipped, t.failed, t.pushed);
      break;
  }
  for (const auto& w : r.warnings) {
    out += "; ";
    out += w;
  }
  return out;
}

// The totals come first and then one line per peer. An empty peer list is shown as [], while the
// warnings and pushed parts are left out when empty. status_text places this text inside its own
// output and adds a blank line after it.
std::string render_last_pass(const SyncReport& r) {
  const Totals t = totals(r);
  std::string out = "Last pass\n---------\n";
  out += fmt::format("started:  {}\nfinished: {}\n", models::time_offset(r.started),
                     models::time_offset(r.finished));
  out += fmt::format("mode:     {}\n", engine::mode_text(r.mode));
  out += fmt::format("peers:    {} imported, {} skipped, {} failed\n", t.imported, t.skipped,
                     t.failed);
  out += fmt::format("events:   {} pulled, {} pushed ({} total)\n", t.pulled, t.pushed,
                     t.pulled + t.pushed);
  if (r.peers.empty()) {
    out += "peers:    []\n";
  } else {
    out += "peers:\n";
    for (const auto& p : r.peers) {
      std::string who = fmt::format("{} / {}", or_question(p.hostname), or_question(p.device_id));
      if (std::holds_alternative<PeerOutcome::Imported>(p.outcome.value)) {
        // Only an imported peer shows an event count; the other two show their text instead.
        out += fmt::format("  {}  imported  +{} events\n", who, events_of(p.buckets));
      } else if (const auto* s = std::get_if<PeerOutcome::Skipped>(&p.outcome.value)) {
        out += fmt::format("  {}  skipped  {}\n", who, s->reason);
      } else {
        out += fmt::format("  {}  failed  {}\n", who,
                           std::get<PeerOutcome::Failed>(p.outcome.value).error);
      }
    }
  }
  if (!r.warnings.empty()) {
    out += "warnings:\n";
    for (const auto& w : r.warnings) out += fmt::format("  ! {}\n", w);
  }
  if (!r.pushed.empty()) {
    out += "pushed:\n";
    for (const auto& b : r.pushed) {
      // No suffix means the bucket was copied from its beginning.
      out += fmt::format("  {}  +{} events{}\n", b.bucket_id, b.events_new,
                         b.resumed_at ? "  resumed " + models::time_offset(*b.resumed_at) : "");
    }
  }
  return out;
}

}  // namespace qx::sync
