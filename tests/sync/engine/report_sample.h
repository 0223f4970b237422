// A report with a peer of each outcome, a pushed bucket and two warnings, for the tests of the
// record and of its file form.
#pragma once

#include <cstdint>

#include "models/instant.h"
#include "sync/engine/report.h"

namespace qx::sync::testing {

inline models::Instant at_nanos(int64_t ns) { return models::Instant::from_unix_nanos(ns); }

inline engine::SyncReport sample() {
  engine::SyncReport r =
      engine::SyncReport::begin(engine::SyncMode::kBoth, at_nanos(1'740'820'502'123'456'789));
  r.finished = at_nanos(1'740'820'503'005'000'000);
  r.peers.push_back({"dev-1",
                     "laptop",
                     "/s/laptop/dev-1/sync.db",
                     {engine::PeerOutcome::Imported{}},
                     {{"w-synced-from-laptop", 3, at_nanos(1'500)}}});
  r.peers.push_back(
      {"", "", "/s/x.db", {engine::PeerOutcome::Skipped{"incompatible database version: v"}}, {}});
  r.peers.push_back(
      {"d", "h", "/s/h/d/sync.db", {engine::PeerOutcome::Failed{"bad \"file\""}}, {}});
  r.pushed.push_back({"a", -1, std::nullopt});
  r.warnings = {"w1", "tab\there"};
  return r;
}

}  // namespace qx::sync::testing
