/*
 * Copies buckets one way between two stores, for pushes and pulls alike. sync_buckets selects the
 * source buckets, settles a destination for each and hands the pair to copy_bucket; a failure
 * there costs that bucket, not the pass. The end of the destination's newest event becomes the
 * resume point: the window before it is reconciled, then the source from it on is spooled newest
 * first and written oldest first. That writing order matters, because the next pass derives its
 * resume point from whatever the destination then holds.
 */
#include "sync/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "models/json/writer.h"
#include "models/time_text.h"
#include "platform/log.h"
#include "sync/destination.h"
#include "sync/event_spool.h"
#include "sync/origin_device.h"

namespace qx::sync {

namespace {

using models::Event;
using models::Instant;

// Page size is a floor for the request limit: spool_source adds the events it expects to see again
// at the page bound.
constexpr uint64_t kPageSize = 5000;
constexpr size_t kChunkSize = 5000;
// Seven days. An edit made on the source further back than this before the resume point is not
// carried over.
constexpr models::Span kWindow = models::Span::from_seconds(604'800);

std::string time_text(Instant t) { return models::time_z(t); }

// An id is only meaningful in the store that gave it, so a copy goes to the destination without
// one.
Event without_id(Event e) {
  e.id.reset();
  return e;
}

// The part of a whole event from `start` on, as a request starting there answers it.
Event cut_to_start(Event e, std::optional<Instant> start) {
  if (start && e.timestamp < *start) {
    // The end is taken before the start moves, since it is derived from start and duration. With a
    // start of 10:00, an event from 09:50 to 10:10 becomes 10:00 with ten minutes.
    Instant end = e.endtime();
    e.timestamp = *start;
    e.duration = end - *start;
  }
  return e;
}

// Boundary duplicates are told by end time and data.
using DupKey = std::pair<int64_t, std::string>;
// The start is left out because the source answers events cut at the resume point. A destination
// event from 09:00 to 10:00 and its source copy, cut to zero length at 10:00, still get the same
// key. An end that doesn't fit in nanoseconds counts as 0, leaving the data to tell such events
// apart.
DupKey dup_key(const Event& e) {
  return {e.endtime().unix_nanos().value_or(0), models::json::to_text(e.data)};
}

using GroupKey = std::pair<Instant, int64_t>;
// Groups events by exact start and duration, keeping those strictly between the two bounds. An
// event that starts at or after the resume point is left to the paged copy.
std::map<GroupKey, std::vector<Event>> window_groups(std::vector<Event> events, Instant start,
                                                     Instant resume) {
  std::map<GroupKey, std::vector<Event>> groups;
  for (auto& e : events) {
    // An event answered at the window start may have begun before it and come back cut.
    if (!(e.timestamp > start && e.timestamp < resume)) continue;
    GroupKey key{e.timestamp, e.duration.total_nanos_saturated()};
    groups[key].push_back(std::move(e));
  }
  return groups;
}

// Rewrites the destination's copies of events edited on the source in the window.
TextResult<void> repair_window(AccessMethod& source, AccessMethod& dest, const std::string& src_id,
                               const std::string& dst_id, Instant resume) {
  Instant start = resume - kWindow;
  auto src = source.get_events(src_id, start, resume, std::nullopt);
  if (!src) return Err(src.error());
  auto dst = dest.get_events(dst_id, start, resume, std::nullopt);
  if (!dst) return Err(dst.error());
  auto src_groups = window_groups(std::move(*src), start, resume);
  auto dst_groups = window_groups(std::move(*dst), start, resume);
  // Only a start and duration found on both sides is reconciled. If the source holds data {a, b}
  // there and the destination {a, c}, then a pairs up, b is inserted and c is deleted. An event
  // whose duration was edited falls into another group and isn't matched here.
  for (auto& [key, sources] : src_groups) {
    auto it = dst_groups.find(key);
    if (it == dst_groups.end()) continue;
    std::vector<Event>& remaining = it->second;
    std::vector<Event> aside;
    for (auto& s : sources) {
      auto match = std::find_if(remaining.begin(), remaining.end(),
                                [&](const Event& d) { return models::json_equal(d.data, s.data); });
      if (match != remaining.end()) {
        // Each destination copy can answer for one source event only, so repeated equal events are
        // compared by count as well as by data.
        remaining.erase(match);
      } else {
        aside.push_back(without_id(std::move(s)));
      }
    }
    bool changed = !aside.empty() || !remaining.empty();
    // Inserting comes before deleting: if the insert fails, the old copies are still there. If the
    // delete fails, the surplus copies stay and are found again by a later pass while they are
    // inside its window.
    if (!aside.empty()) {
      if (auto r = dest.insert_events(dst_id, std::move(aside)); !r) return r;
    }
    std::vector<int64_t> ids;
    for (const auto& d : remaining) {
      if (d.id) ids.push_back(*d.id);
    }
    if (!ids.empty()) {
      if (auto r = dest.delete_events(dst_id, std::move(ids)); !r) return r;
    }
    if (changed) log::info(kSyncTarget, "   ~ Reconciled edited event at {}", time_text(key.first));
  }
  return {};
}

// Reads every source event that ends at or after `resume` into the spool, newest page first.
// Each page is bounded at the previous page's oldest time stamp with the limit raised by the
// events already taken there (skipped by id); an event answered with its end at the bound may
// have been cut there and is fetched whole. Ends on an answer with nothing new, since a short
// answer can also mean rows the store could not read.
TextResult<void> spool_source(AccessMethod& source, const std::string& src_id,
                              std::optional<Instant> resume, EventSpool& spool) {
  std::optional<Instant> bound;
  Instant taken_at;
  std::set<int64_t> taken_ids;
  std::vector<Event> taken_without_id;
  // Tells whether an event was already spooled from an earlier page. Only events starting at the
  // bound can come back, so only those are remembered; one without an id is compared as a whole.
  auto was_taken = [&](const Event& e) {
    if (e.timestamp != taken_at) return false;
    if (e.id) return taken_ids.count(*e.id) > 0;
    return std::any_of(taken_without_id.begin(), taken_without_id.end(),
                       [&](const Event& t) { return t.eq(e); });
  };
  for (;;) {
    // Without the raise, a time stamp shared by more than a page of events would stall the loop.
    // If 5000 events at one instant are taken, the next request asks for 10000, which leaves room
    // for 5000 unseen ones.
    uint64_t limit = kPageSize + taken_ids.size() + taken_without_id.size();
    auto page = source.get_events(src_id, resume, bound, limit);
    if (!page) return Err(page.error());
    std::vector<Event> fresh;
    for (auto& e : *page) {
      if (bound && was_taken(e)) continue;
      fresh.push_back(std::move(e));
    }
    // Fresh events imply a page that isn't empty, so reading its last element below is valid.
    if (fresh.empty()) return {};
    Instant oldest = page->back().timestamp;
    // While the oldest time stamp stays the same the remembered events add up over several pages.
    // Once it moves back they can no longer be answered as repeats and are dropped, which brings
    // the limit down again.
    if (!bound || oldest != taken_at) {
      taken_ids.clear();
      taken_without_id.clear();
      taken_at = oldest;
    }
    for (auto& e : fresh) {
      if (e.timestamp == oldest) {
        if (e.id) {
          taken_ids.insert(*e.id);
        } else {
          taken_without_id.push_back(e);
        }
      }
      // With a bound of 10:00, an event from 09:50 to 10:10 is answered as ending at 10:00. The
      // stored event restores the lost ten minutes, and the cut at the resume point is applied
      // again so that it matches what a direct answer would give.
      if (bound && e.id && e.endtime() == *bound) {
        auto whole = source.get_event(src_id, *e.id);
        if (!whole) return Err(whole.error());
        e = cut_to_start(std::move(*whole), resume);
      }
      // Cleared last, because both the repeat check and the whole fetch above need the source id.
      e.id.reset();
    }
    if (auto r = spool.add_page(fresh); !r) return r;
    // The next page reaches up to and including this instant, since more events may share it than
    // this page could hold.
    bound = oldest;
  }
}

// Writes the spooled events oldest first: the first by heartbeat (so that a grown newest event
// merges), the rest in chunks; boundary duplicates are dropped wherever they come.
TextResult<void> write_spooled(AccessMethod& dest, const std::string& dst_id, EventSpool& spool,
                               std::map<DupKey, int64_t>& duplicates) {
  size_t written = 0, dropped = 0;
  bool first = true;
  std::vector<Event> chunk;
  // Sends the collected chunk and leaves it empty for reuse; with nothing collected it makes no
  // call. With 12001 events and no duplicates, one goes by heartbeat, two chunks of 5000 go from
  // the loop and the last 2000 from the final call.
  auto flush = [&]() -> TextResult<void> {
    if (chunk.empty()) return {};
    written += chunk.size();
    std::printf("(%zu/\u2026)\r", written);
    // The progress text ends in a carriage return, not a newline, so a buffered stdout might not
    // show it in time.
    std::fflush(stdout);
    auto r = dest.insert_events(dst_id, std::move(chunk));
    chunk.clear();
    return r;
  };
  auto r = spool.for_each_oldest_first([&](Event e) -> TextResult<void> {
    if (!duplicates.empty()) {
      auto it = duplicates.find(dup_key(e));
      // Counted, not just looked up: if the destination holds two equal boundary events, two
      // source copies are dropped and a third is written.
      if (it != duplicates.end() && it->second > 0) {
        --it->second;
        ++dropped;
        return {};
      }
    }
    // This is the first event that isn't a duplicate, which need not be the first one in the
    // spool.
    if (first) {
      first = false;
      ++written;
      return dest.heartbeat(dst_id, std::move(e), 0.0);
    }
    chunk.push_back(std::move(e));
    if (chunk.size() == kChunkSize) return flush();
    return {};
  });
  if (!r) return r;
  if (auto f = flush(); !f) return f;
  if (dropped > 0) log::info(kSyncTarget, "  - Skipped {} boundary duplicate(s)", dropped);
  return {};
}

// Steps 2 to 11 for one bucket whose destination is known.
TextResult<BucketReport> copy_bucket(AccessMethod& source, AccessMethod& dest,
                                     const models::Bucket& src, const models::Bucket& dst,
                                     const SyncScope& scope) {
  // Counted before the reconciling, so the difference at the end covers its inserts and deletes
  // too.
  auto before = dest.get_event_count(dst.id);
  if (!before) return Err(before.error());
  log::info(kSyncTarget, " \u27f3  Syncing bucket '{}'", dst.id);
  auto newest = dest.get_events(dst.id, std::nullopt, std::nullopt, 1);
  if (!newest) return Err(newest.error());
  std::optional<Instant> resume;
  // The configured start date counts only for an empty destination; otherwise the newest event
  // decides, even if it is older than that date.
  if (!newest->empty()) {
    resume = newest->front().endtime();
  } else {
    resume = scope.start_date;
  }
  std::map<DupKey, int64_t> duplicates;
  if (!resume) {
    log::info(kSyncTarget, "   + Starting from beginning");
  } else {
    log::info(kSyncTarget, "   + Resuming at {}", time_text(*resume));
    // Runs before the boundary events are read, so the duplicate counts describe the destination
    // as the repair left it. With an empty destination there is no shared group and nothing
    // changes.
    if (auto r = repair_window(source, dest, src.id, dst.id, *resume); !r) return Err(r.error());
    if (!newest->empty()) {
      // Every destination event that ends at or after the resume point: a source copy of any
      // of them comes back in the pages (the newest 2000 alone miss crowded time stamps).
      auto boundary = dest.get_events(dst.id, resume, std::nullopt, std::nullopt);
      if (!boundary) {
        return Err(fmt::format("Failed to fetch destination boundary events for dedup: {}",
                               boundary.error()));
      }
      for (const auto& e : *boundary) ++duplicates[dup_key(e)];
    }
  }
  // The source is read to its end before the first spooled event is written. A failed read
  // therefore leaves no newer events in the destination that would push the next resume point past
  // unread ones.
  auto spool = EventSpool::create();
  if (!spool) return Err(spool.error());
  if (auto r = spool_source(source, src.id, resume, *spool); !r) return Err(r.error());
  if (auto r = write_spooled(dest, dst.id, *spool, duplicates); !r) return Err(r.error());

  auto after = dest.get_event_count(dst.id);
  if (!after) return Err(after.error());
  // A net change in rows, not a count of writes: from 100 to 103 gives 3, while a heartbeat that
  // merely lengthens the newest event gives 0.
  int64_t events_new = *after - *before;
  if (events_new < 0) {
    return Err(fmt::format("Event count of bucket '{}' shrank during sync ({} -> {})", dst.id,
                           *before, *after));
  }
  if (events_new == 0) {
    log::info(kSyncTarget, "  \u2713 Already up to date!");
    // Without a resume point the whole source was asked for, so only a resumed copy can have
    // passed over older history. A source with 500 events against 120 here triggers the warning
    // but doesn't fail the bucket.
    if (resume) {
      auto source_count = source.get_event_count(src.id);
      if (!source_count) return Err(source_count.error());
      if (*source_count > *before) {
        log::warn(kSyncTarget,
                  "  ! Source bucket '{}' has {} events but destination '{}' has {} after a "
                  "resume-from-newest pull. Older history in the source was not imported. Delete "
                  "the destination bucket and re-pull to recover.",
                  src.id, *source_count, dst.id, *after);
      }
    }
  } else {
    log::info(kSyncTarget, "  = Synced {} new events", events_new);
  }
  return BucketReport{dst.id, events_new, resume};
}

// A pulled bucket that has the id and creation time of one of the destination's own buckets
// (a push copies both unchanged) is this device's own history, found in a copy of its folder
// under another device id: importing it would double that history.
bool own_history(const datastore::BucketMap& own, const models::Bucket& src) {
  auto it = own.find(src.id);
  // The source must have a creation time; otherwise two missing ones would compare equal and pass
  // for the same bucket.
  return it != own.end() && src.created && it->second.created == src.created;
}

}  // namespace

TextResult<std::vector<models::Bucket>> select_source_buckets(
    const datastore::BucketMap& buckets, const SyncScope& scope,
    const std::optional<std::string>& substitute_device_id) {
  // Null means no filter: no list was given, the list is empty, or it contains "*".
  const std::vector<std::string>* wanted = nullptr;
  if (scope.buckets && !scope.buckets->empty() &&
      std::find(scope.buckets->begin(), scope.buckets->end(), "*") == scope.buckets->end()) {
    wanted = &*scope.buckets;
  }
  std::vector<models::Bucket> kept;
  for (const auto& [id, bucket] : buckets) {
    if (is_synced_from_bucket(id)) {
      log::debug(kSyncTarget, " - Skipping already-synced bucket '{}'", id);
      continue;
    }
    if (wanted && std::find(wanted->begin(), wanted->end(), id) == wanted->end()) continue;
    models::Bucket copy = bucket;
    // Checked after the filter, so an unknown host in a bucket nobody asked for can't fail the
    // selection. In a selected one it fails the whole selection unless a substitute is given.
    if (copy.hostname == "unknown") {
      if (!substitute_device_id) {
        return Err(fmt::format(
            "Bucket '{}' has an unknown hostname/device ID and there is no source device ID to "
            "substitute; refusing to sync it without provenance",
            id));
      }
      log::warn(kSyncTarget,
                " ! Bucket hostname/device ID was invalid, setting to device ID/hostname");
      copy.hostname = *substitute_device_id;
    }
    kept.push_back(std::move(copy));
  }
  if (scope.buckets) {
    for (const auto& entry : *scope.buckets) {
      bool found = std::any_of(kept.begin(), kept.end(),
                               [&](const models::Bucket& b) { return b.id == entry; });
      if (!found) {
        log::error(kSyncTarget, " ! Bucket {} not found in source datastore",
                   models::json::debug_quote(entry));
      }
    }
  }
  // Buckets whose history ends earliest are copied first; equal ends keep the map's order.
  std::stable_sort(kept.begin(), kept.end(), [](const models::Bucket& a, const models::Bucket& b) {
    return a.metadata.end < b.metadata.end;  // none first
  });
  return kept;
}

TextResult<SyncedBuckets> sync_buckets(AccessMethod& source, AccessMethod& dest,
                                       const SourceSide& side, const SyncScope& scope) {
  log::info(kSyncTarget, "Syncing {} to {}", source.debug(), dest.debug());
  auto listed = source.get_buckets();
  if (!listed) {
    return Err(fmt::format("Failed to list buckets in {}: {}", source.debug(), listed.error()));
  }
  auto selected = select_source_buckets(*listed, scope, side.substitute_device_id);
  if (!selected) return Err(selected.error());
  datastore::BucketMap own;
  // Needed only for a pull. On a push the map stays empty and own_history is false for every
  // bucket.
  if (!side.push && !selected->empty()) {
    auto listed_own = dest.get_buckets();
    if (!listed_own) {
      return Err(fmt::format("Failed to list buckets in {}: {}", dest.debug(), listed_own.error()));
    }
    own = std::move(*listed_own);
  }
  SyncedBuckets result;
  size_t attempted = 0;
  std::string last_error;
  const PeerOrigin peer{side.origin_device_id.value_or(""), side.origin_folder, side.other_devices};
  std::vector<KeptApart> kept;
  for (const auto& src : *selected) {
    if (own_history(own, src)) {
      log::info(kSyncTarget, " ! Keeping bucket '{}' apart: it is this device's own", src.id);
      kept.push_back({KeptApart::Kind::kOwnHistory, src.id, src.hostname, {}, {}});
      result.kept_apart.push_back(src.id);
      continue;
    }
    auto dst = resolve_destination(dest, src, side.push, side.origin_device_id);
    // A failed resolution skips the origin check and is handled below, where it counts as an
    // attempt.
    if (dst && side.origin_device_id) {
      if (auto apart = check_origin(*dst, peer, src.hostname)) {
        log::info(kSyncTarget, " ! Keeping bucket '{}' apart: '{}' holds device {}'s history",
                  src.id, dst->id, apart->recorded_device_id);
        kept.push_back(std::move(*apart));
        result.kept_apart.push_back(src.id);
        continue;
      }
    }
    // Buckets kept apart don't reach this count, so a pass that only kept buckets apart succeeds
    // with an empty list.
    ++attempted;
    if (!dst) {
      log::warn(kSyncTarget, " ! Skipping bucket '{}': {}", src.id, dst.error());
      last_error = dst.error();
      continue;
    }
    auto copied = copy_bucket(source, dest, src, *dst, scope);
    if (!copied) {
      log::warn(kSyncTarget,
                " ! Skipping sync for bucket '{}': {}. Destination may already contain a partial "
                "write; next pass resumes from dest newest",
                src.id, copied.error());
      last_error = copied.error();
      continue;
    }
    result.buckets.push_back(std::move(*copied));
  }
  result.warnings = kept_apart_warnings(peer, kept);
  // One copied bucket is enough for success: with three attempts and one copy the two failures are
  // only logged. With no copy the pass fails and reports the last error.
  if (attempted > 0 && result.buckets.empty()) {
    return Err(fmt::format("all {} buckets failed; last error: {}", attempted, last_error));
  }
  return result;
}

}  // namespace qx::sync
