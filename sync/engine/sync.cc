#include "sync/engine/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "models/json/writer.h"
#include "models/time_text.h"
#include "platform/log.h"
#include "sync/engine/boundary.h"
#include "sync/engine/destination.h"
#include "sync/engine/event_spool.h"
#include "sync/engine/one_ahead.h"
#include "sync/engine/origin_device.h"

namespace qx::sync::engine {

namespace {

using models::Event;
using models::Instant;

constexpr uint64_t kPageSize = 5000;
constexpr size_t kChunkSize = 5000;
constexpr models::Span kWindow = models::Span::from_seconds(604'800);

std::string time_text(Instant t) { return models::time_z(t); }

// Reads every source event that ends at or after `point` (all of them without one), newest page
// first: those that begin at or before the point into `reaching` with their ids, the others
// into the spool. Each page is bounded at the previous page's oldest time stamp with the limit
// raised by the events already taken there (skipped by id); an event answered with its end at
// the bound may have been cut there and is fetched whole. Ends on an answer with nothing new,
// since a short answer can also mean rows the store could not read. The next page is read while
// the last one is spooled; every other use of the source waits for that read.
TextResult<void> spool_source(AccessMethod& source, const std::string& src_id,
                              std::optional<Instant> point, EventSpool& spool,
                              std::vector<Event>& reaching) {
  using Page = TextResult<std::vector<Event>>;
  OneAhead<Page> reader;
  auto read_page = [&reader, &source, &src_id, point](std::optional<Instant> bound,
                                                      uint64_t limit) {
    reader.start([&source, &src_id, point, bound, limit]() -> Page {
      return source.get_events(src_id, point, bound, limit);
    });
  };
  std::optional<Instant> bound;
  Instant taken_at;
  std::set<int64_t> taken_ids;
  std::vector<Event> taken_without_id;
  auto was_taken = [&](const Event& e) {
    if (e.timestamp != taken_at) return false;
    if (e.id) return taken_ids.count(*e.id) > 0;
    return std::any_of(taken_without_id.begin(), taken_without_id.end(),
                       [&](const Event& t) { return t.eq(e); });
  };
  read_page(bound, kPageSize);
  for (;;) {
    Page page = *reader.wait();
    if (!page) return Err(page.error());
    std::vector<Event> fresh;
    for (auto& e : *page) {
      if (bound && was_taken(e)) continue;
      fresh.push_back(std::move(e));
    }
    if (fresh.empty()) return {};
    Instant oldest = page->back().timestamp;
    if (!bound || oldest != taken_at) {
      taken_ids.clear();
      taken_without_id.clear();
      taken_at = oldest;
    }
    std::vector<Event> later;
    for (auto& e : fresh) {
      if (e.timestamp == oldest) {
        if (e.id) {
          taken_ids.insert(*e.id);
        } else {
          taken_without_id.push_back(e);
        }
      }
      if (bound && e.id && e.endtime() == *bound) {
        auto whole = source.get_event(src_id, *e.id);
        if (!whole) return Err(whole.error());
        e = std::move(*whole);
      }
      if (point && e.timestamp <= *point) {
        reaching.push_back(std::move(e));
      } else {
        later.push_back(std::move(e));
      }
    }
    bound = oldest;
    read_page(bound, kPageSize + taken_ids.size() + taken_without_id.size());
    if (auto r = spool.add_page(later); !r) return r;
  }
}

// Writes the planned events, then the spooled ones oldest first, in chunks; the first by
// heartbeat when that cannot merge it into another event. Removes the replaced events last, so
// that a stopped copy leaves both versions rather than neither and the next pass finds the
// replacement again. A chunk is stored while the next one is read from the spool; the chunks
// still reach the destination one after another, in order, and none after a failed one.
TextResult<void> write_copy(AccessMethod& dest, const std::string& dst_id, BoundaryPlan& plan,
                            EventSpool& spool, const std::optional<Event>& newest,
                            const std::vector<Event>& dest_around) {
  size_t written = 0;
  bool first = true;
  std::vector<Event> chunk;
  OneAhead<TextResult<void>> writer;
  auto stored = [&writer]() -> TextResult<void> {
    auto r = writer.wait();
    if (r) return std::move(*r);
    return {};
  };
  auto flush = [&]() -> TextResult<void> {
    if (auto r = stored(); !r) return r;
    if (chunk.empty()) return {};
    written += chunk.size();
    std::printf("(%zu/\u2026)\r", written);
    std::fflush(stdout);
    writer.start([&dest, &dst_id, events = std::move(chunk)]() mutable {
      return dest.insert_events(dst_id, std::move(events));
    });
    chunk.clear();
    return {};
  };
  auto put = [&](Event e) -> TextResult<void> {
    if (first) {
      first = false;
      if (heartbeat_first(newest, e, dest_around, plan.remove)) {
        ++written;
        return dest.heartbeat(dst_id, std::move(e), 0.0);
      }
    }
    chunk.push_back(std::move(e));
    if (chunk.size() == kChunkSize) return flush();
    return {};
  };
  for (auto& e : plan.write) {
    if (auto r = put(std::move(e)); !r) return r;
  }
  if (auto r = spool.for_each_oldest_first(put); !r) return r;
  if (auto r = flush(); !r) return r;
  if (auto r = stored(); !r) return r;
  if (!plan.remove.empty()) {
    if (auto r = dest.delete_events(dst_id, std::move(plan.remove)); !r) return r;
  }
  for (Instant t : plan.reconciled) {
    log::info(kSyncTarget, "   ~ Reconciled edited event at {}", time_text(t));
  }
  if (plan.present > 0) {
    log::info(kSyncTarget, "  - Skipped {} boundary duplicate(s)", plan.present);
  }
  return {};
}

// Steps 2 to 11 for one bucket whose destination is known. The copy continues from the start of
// the destination's newest event: every source event that ends at or after it is read, whole,
// and those the destination holds are not written again. Writing oldest start first, a copy
// stopped anywhere leaves the destination's newest start at or before every start not yet
// written, so the next pass reads all of them again.
//
// The steps are apart so that the next bucket's source can be read while this one's events are
// written: begin and plan use both sides, read_source only the source, write only the
// destination, finish both. Each runs after the one before it succeeded.
class BucketCopy {
 public:
  BucketCopy(const models::Bucket& src, models::Bucket dst) : src_(src), dst_(std::move(dst)) {}

  const std::string& source_id() const { return src_.id; }

  TextResult<void> begin(AccessMethod& source, AccessMethod& dest, const SyncScope& scope) {
    auto before = dest.get_event_count(dst_.id);
    if (!before) return Err(before.error());
    before_ = *before;
    log::info(kSyncTarget, " \u27f3  Syncing bucket '{}'", dst_.id);
    auto newest_page = dest.get_events(dst_.id, std::nullopt, std::nullopt, 1);
    if (!newest_page) return Err(newest_page.error());
    if (!newest_page->empty()) newest_ = std::move(newest_page->front());
    resume_ = newest_ ? newest_->endtime() : scope.start_date;
    point_ = newest_ ? newest_->timestamp : scope.start_date;
    if (!resume_) {
      log::info(kSyncTarget, "   + Starting from beginning");
    } else {
      log::info(kSyncTarget, "   + Resuming at {}", time_text(*resume_));
    }
    auto spool = EventSpool::create();
    if (!spool) return Err(spool.error());
    spool_.emplace(std::move(*spool));
    if (!point_) return {};
    auto src_window = source.get_events(src_.id, window_start(), point_, std::nullopt);
    if (!src_window) return Err(src_window.error());
    src_window_ = std::move(*src_window);
    if (newest_) {
      auto w = dest.get_events(dst_.id, window_start(), point_, std::nullopt);
      if (!w) return Err(w.error());
      dst_window_ = std::move(*w);
    }
    return {};
  }

  TextResult<void> read_source(AccessMethod& source) {
    return spool_source(source, src_.id, point_, *spool_, src_reaching_);
  }

  TextResult<void> plan(AccessMethod& source, AccessMethod& dest) {
    if (!point_) return {};
    std::vector<Event> dst_reaching;
    if (newest_) {
      // Every destination event that ends at or after the point: all begin at or before it.
      auto reaching = dest.get_events(dst_.id, point_, std::nullopt, std::nullopt);
      if (!reaching) {
        return Err(fmt::format("Failed to fetch destination boundary events for dedup: {}",
                               reaching.error()));
      }
      dst_reaching = std::move(*reaching);
    }
    auto from_source = [&](int64_t id) { return source.get_event(src_.id, id); };
    auto from_dest = [&](int64_t id) { return dest.get_event(dst_.id, id); };
    auto src_around = events_around(std::move(src_window_), std::move(src_reaching_),
                                    window_start(), *point_, from_source);
    if (!src_around) return Err(src_around.error());
    auto dst_around = events_around(std::move(dst_window_), std::move(dst_reaching), window_start(),
                                    *point_, from_dest);
    if (!dst_around) return Err(dst_around.error());
    plan_ = plan_boundary(*src_around, *dst_around, *point_, *resume_);
    dest_around_ = std::move(*dst_around);
    return {};
  }

  TextResult<void> write(AccessMethod& dest) {
    return write_copy(dest, dst_.id, plan_, *spool_, newest_, dest_around_);
  }

  TextResult<BucketReport> finish(AccessMethod& source, AccessMethod& dest) {
    auto after = dest.get_event_count(dst_.id);
    if (!after) return Err(after.error());
    int64_t events_new = *after - before_;
    if (events_new < 0) {
      return Err(fmt::format("Event count of bucket '{}' shrank during sync ({} -> {})", dst_.id,
                             before_, *after));
    }
    if (events_new == 0) {
      log::info(kSyncTarget, "  \u2713 Already up to date!");
      if (resume_) {
        auto source_count = source.get_event_count(src_.id);
        if (!source_count) return Err(source_count.error());
        if (*source_count > before_) {
          log::warn(kSyncTarget,
                    "  ! Source bucket '{}' has {} events but destination '{}' has {} after a "
                    "resume-from-newest pull. Older history in the source was not imported. "
                    "Delete the destination bucket and re-pull to recover.",
                    src_.id, *source_count, dst_.id, *after);
        }
      }
    } else {
      log::info(kSyncTarget, "  = Synced {} new events", events_new);
    }
    return BucketReport{dst_.id, events_new, resume_};
  }

 private:
  Instant window_start() const { return *point_ - kWindow; }

  models::Bucket src_;
  models::Bucket dst_;
  int64_t before_ = 0;
  std::optional<Event> newest_;
  std::optional<Instant> resume_;
  std::optional<Instant> point_;
  std::optional<EventSpool> spool_;
  std::vector<Event> src_window_, dst_window_, src_reaching_;
  BoundaryPlan plan_;
  std::vector<Event> dest_around_;
};

// A pulled bucket that has the id and creation time of one of the destination's own buckets
// (a push copies both unchanged) is this device's own history, found in a copy of its folder
// under another device id: importing it would double that history.
bool own_history(const datastore::BucketMap& own, const models::Bucket& src) {
  auto it = own.find(src.id);
  return it != own.end() && src.created && it->second.created == src.created;
}

}  // namespace

TextResult<std::vector<models::Bucket>> select_source_buckets(
    const datastore::BucketMap& buckets, const SyncScope& scope,
    const std::optional<std::string>& substitute_device_id) {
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
  auto skip = [&](const std::string& id, const std::string& error) {
    log::warn(kSyncTarget,
              " ! Skipping sync for bucket '{}': {}. Destination may already contain a partial "
              "write; next pass resumes from dest newest",
              id, error);
    last_error = error;
  };
  // The next selected bucket's copy, begun (its destination resolved and checked); nothing
  // when none is left. Buckets kept apart or skipped on the way are recorded.
  size_t next_index = 0;
  auto begin_next = [&]() -> std::optional<BucketCopy> {
    while (next_index < selected->size()) {
      const models::Bucket& src = (*selected)[next_index++];
      if (own_history(own, src)) {
        log::info(kSyncTarget, " ! Keeping bucket '{}' apart: it is this device's own", src.id);
        kept.push_back({KeptApart::Kind::kOwnHistory, src.id, src.hostname, {}, {}});
        result.kept_apart.push_back(src.id);
        continue;
      }
      auto dst = resolve_destination(dest, src, side.push, side.origin_device_id);
      if (dst && side.origin_device_id) {
        if (auto apart = check_origin(*dst, peer, src.hostname)) {
          log::info(kSyncTarget, " ! Keeping bucket '{}' apart: '{}' holds device {}'s history",
                    src.id, dst->id, apart->recorded_device_id);
          kept.push_back(std::move(*apart));
          result.kept_apart.push_back(src.id);
          continue;
        }
      }
      ++attempted;
      if (!dst) {
        log::warn(kSyncTarget, " ! Skipping bucket '{}': {}", src.id, dst.error());
        last_error = dst.error();
        continue;
      }
      BucketCopy copy(src, std::move(*dst));
      if (auto begun = copy.begin(source, dest, scope); !begun) {
        skip(src.id, begun.error());
        continue;
      }
      return copy;
    }
    return std::nullopt;
  };
  // A bucket's events are written while the next bucket's source is read (each side used by one
  // thread at a time); the destination sees the same calls for each bucket as one after another,
  // except that the next bucket's destination is found (or made) and its first reads done
  // before this one's events are written.
  OneAhead<TextResult<void>> reader;
  std::optional<BucketCopy> current = begin_next();
  TextResult<void> read = current ? current->read_source(source) : TextResult<void>{};
  while (current) {
    TextResult<void> planned = read ? current->plan(source, dest) : read;
    if (!planned) skip(current->source_id(), planned.error());
    std::optional<BucketCopy> next = begin_next();
    if (next) reader.start([&next, &source] { return next->read_source(source); });
    TextResult<void> written = planned ? current->write(dest) : planned;
    read = next ? *reader.wait() : TextResult<void>{};
    if (planned) {
      auto report = written ? current->finish(source, dest) : Err(written.error());
      if (report) {
        result.buckets.push_back(std::move(*report));
      } else {
        skip(current->source_id(), report.error());
      }
    }
    current = std::move(next);
  }
  result.warnings = kept_apart_warnings(peer, kept);
  if (attempted > 0 && result.buckets.empty()) {
    return Err(fmt::format("all {} buckets failed; last error: {}", attempted, last_error));
  }
  return result;
}

}  // namespace qx::sync::engine
