/*
 * Finds and deletes repeated events in buckets synced from peers. run_dedupe selects the buckets,
 * then handles them one after another: find_duplicates pages backwards through a bucket, scan_page
 * collects the surplus ids of each page, and the deletions follow before the next bucket is read.
 * Equal events share a start time, so keeping each start time within one page lets scan_page
 * forget its keys between pages. The summary is written only after the last bucket.
 */
#include "sync/dedupe.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "models/json/writer.h"
#include "platform/log.h"
#include "sync/engine/destination.h"

namespace qx::sync {

namespace {

using engine::AccessMethod;
using engine::TextResult;

constexpr uint64_t kPageSize = 5000;

// Folds all three fields into one hash. A collision does no harm, because the set still compares
// whole keys with operator==.
struct KeyHash {
  size_t operator()(const DedupeKey& k) const {
    size_t h = std::hash<std::string>()(k.data);
    h ^= std::hash<int64_t>()(k.timestamp) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int64_t>()(k.duration) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// Finds the duplicates of one page; `bound` is the page's end bound, if any.
TextResult<void> scan_page(AccessMethod& server, const std::string& bucket_id,
                           std::vector<models::Event> page,
                           const std::optional<models::Instant>& bound, BucketDedupe& out) {
  // Lowest id first, events without an id last. The first event of a group is the one kept: with
  // ids 9, 4 and 7 under one key, 4 stays while 7 and 9 are reported.
  std::stable_sort(page.begin(), page.end(), [](const models::Event& a, const models::Event& b) {
    if (a.id.has_value() != b.id.has_value()) return a.id.has_value();
    return a.id.has_value() && *a.id < *b.id;
  });
  std::unordered_set<DedupeKey, KeyHash> seen;
  for (const auto& e : page) {
    if (!e.id) continue;
    DedupeKey key;
    // Cut events can look equal when they are not: with a bound of 15, events 10-20 and 10-30
    // holding the same data both come back as 10-15. Comparing the stored events keeps them apart.
    // An event that really ends at the bound costs one extra request and gets the same key.
    if (bound && e.endtime() == *bound) {
      auto whole = server.get_event(bucket_id, *e.id);
      if (!whole) return Err(whole.error());
      key = dedupe_key(*whole);
    } else {
      key = dedupe_key(e);
    }
    if (!seen.insert(std::move(key)).second) out.duplicates.push_back(*e.id);
  }
  out.events += page.size();
  return {};
}

}  // namespace

DedupeKey dedupe_key(const models::Event& event) {
  DedupeKey k;
  k.timestamp = event.timestamp.unix_nanos().value_or(0);
  k.duration = event.duration.total_nanos().value_or(0);
  k.data = models::json::to_text(event.data);
  return k;
}

TextResult<BucketDedupe> find_duplicates(AccessMethod& server, const std::string& bucket_id) {
  BucketDedupe out;
  out.bucket_id = bucket_id;
  std::optional<models::Instant> end;
  for (;;) {
    // One event more than a page shows whether older ones follow. An answer of 5000 or fewer is
    // the last page; with 5001, the start of the 5000th becomes the boundary, and an older 5001st
    // is dropped here and read again with the next page.
    uint64_t limit = kPageSize + 1;
    std::optional<models::Instant> boundary;  // the 5000th event's start, kept while retried
    std::vector<models::Event> page;
    bool last = false;
    for (;;) {
      auto got = server.get_events(bucket_id, std::nullopt, end, limit);
      if (!got) return Err(got.error());
      if (got->size() < limit) {
        page = std::move(*got);
        last = true;
        break;
      }
      if (!boundary) boundary = (*got)[kPageSize - 1].timestamp;
      // The oldest event read still starts at the boundary, so more with that start may follow.
      // The same range is read again with a doubled limit, 5001 then 10002, until an older event
      // appears or the bucket is exhausted.
      if (got->back().timestamp == *boundary) {
        limit *= 2;  // one start time covers the page boundary
        continue;
      }
      page = std::move(*got);
      while (!page.empty() && page.back().timestamp < *boundary) page.pop_back();
      break;
    }
    if (auto s = scan_page(server, bucket_id, std::move(page), end, out); !s) {
      return Err(s.error());
    }
    if (last) return out;
    // Events starting at the boundary have all been handled, so the next page ends one nanosecond
    // before it. Longer events that began earlier still overlap that range and come back cut at
    // this end.
    end = *boundary - models::Span::from_nanos(1);
  }
}

TextResult<void> run_dedupe(AccessMethod& server,
                            const std::optional<std::vector<std::string>>& buckets, bool dry_run,
                            std::ostream& out) {
  auto all = server.get_buckets();
  if (!all) return Err(all.error());
  std::vector<std::string> ids;
  for (const auto& [id, bucket] : *all) {
    if (!engine::is_synced_from_bucket(id)) continue;
    if (buckets && std::find(buckets->begin(), buckets->end(), id) == buckets->end()) continue;
    ids.push_back(id);
  }
  if (buckets) {
    for (const auto& name : *buckets) {
      if (all->count(name) == 0) {
        log::warn(kDedupeTarget, "--bucket {}: no such bucket, skipping", name);
      } else if (!engine::is_synced_from_bucket(name)) {
        log::warn(kDedupeTarget,
                  "--bucket {}: not a -synced-from- bucket, skipping (dedupe only touches synced "
                  "buckets)",
                  name);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // This comes before the refusal below, so a run with nothing to dedupe succeeds even without
  // --dry-run or --bucket.
  if (ids.empty()) {
    log::info(kDedupeTarget, "No -synced-from- buckets found, nothing to dedupe");
    return {};
  }
  if (!dry_run && !buckets) {
    return Err(
        std::string("Refusing to delete from every -synced-from- bucket without --bucket: run with "
                    "--dry-run first, review the per-bucket counts, then re-run with --bucket "
                    "<id1,id2,...> naming the buckets you confirmed."));
  }
  std::vector<BucketDedupe> results;
  size_t total = 0;
  for (const auto& id : ids) {
    auto found = find_duplicates(server, id);
    if (!found) return Err(found.error());
    if (!dry_run && !found->duplicates.empty()) {
      const size_t n = found->duplicates.size();
      log::info(kDedupeTarget, "Deleting from {}: {} duplicate(s)...", id, n);
      // Deletion starts only once the whole bucket has been scanned, so it cannot shift the pages
      // being read. A failure ends the command with the earlier deletions in place and no summary
      // written.
      for (size_t i = 0; i < n; ++i) {
        if (auto d = server.delete_events(id, {found->duplicates[i]}); !d) return Err(d.error());
        if ((i + 1) % 10000 == 0) log::info(kDedupeTarget, "  {}/{} deleted", i + 1, n);
      }
    }
    total += found->duplicates.size();
    results.push_back(std::move(*found));
  }
  std::string text;
  for (const auto& r : results) {
    if (r.duplicates.empty()) continue;
    text += fmt::format("{}: {} event(s), {} duplicate(s){}\n", r.bucket_id, r.events,
                        r.duplicates.size(), dry_run ? " [dry-run, not deleted]" : "");
  }
  if (total == 0) {
    text += fmt::format("No duplicates found in {} bucket(s)\n", results.size());
  } else if (!dry_run) {
    text +=
        fmt::format("Total: {} duplicate(s) deleted across {} bucket(s)\n", total, results.size());
  } else {
    text += fmt::format(
        "Total: {} duplicate(s) found across {} bucket(s) [dry-run, nothing deleted — re-run "
        "without --dry-run to delete]\n",
        total, results.size());
  }
  out << text << std::flush;
  if (!out) return Err(std::string("failed to write to standard output"));
  return {};
}

}  // namespace qx::sync
