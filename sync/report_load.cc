// The reader of the last-sync report file and its load.
#include <filesystem>
#include <optional>

#include "models/json/messages.h"
#include "models/json/reader.h"
#include "models/json/utf8.h"
#include "models/time_text.h"
#include "platform/atomic_file.h"
#include "sync/engine/paths.h"
#include "sync/report_file.h"

namespace qx::sync {

using engine::PeerOutcome;
using engine::SyncMode;
using engine::SyncReport;

namespace fs = std::filesystem;
using models::json::MapAccess;
using models::json::Reader;
using models::json::SeqAccess;
namespace json = models::json;

namespace {

// A time that does not parse fails through the reader, which adds the position to the message, and
// out keeps its old value.
bool read_time(Reader& r, models::Instant& out) {
  std::string_view text;
  if (!r.read_str(text)) return false;
  auto t = models::parse_time_rfc3339(text);
  if (!t) return r.data_error_here(std::move(t.error().message));
  out = *t;
  return true;
}

// The match is exact, so "Push" is an unknown variant. The three words are those mode_text gives
// when a report is written.
bool read_mode(Reader& r, SyncMode& out) {
  std::string_view text;
  if (!r.read_str(text)) return false;
  if (text == "push") {
    out = SyncMode::kPush;
  } else if (text == "pull") {
    out = SyncMode::kPull;
  } else if (text == "both") {
    out = SyncMode::kBoth;
  } else {
    return r.data_error_here(json::unknown_variant(text, {"push", "pull", "both"}));
  }
  return true;
}

// Reads the members of a map by name with `read_member(key, index)`; `names` fixes the order
// of the fields; a repeated one is an error; `required` must all be present.
template <size_t N, class ReadMember>
bool read_members(Reader& r, const std::array<std::string_view, N>& names,
                  std::initializer_list<size_t> required, ReadMember read_member) {
  MapAccess map(r);
  std::array<bool, N> seen{};
  std::string_view key;
  while (map.next_key(key)) {
    // N stands for an unknown name. With the three names of read_bucket, "resumed_at" gives 2 and
    // an unlisted key gives 3.
    size_t field = N;
    for (size_t i = 0; i < N; ++i) {
      if (key == names[i]) field = i;
    }
    if (field < N) {
      // Only listed names are tracked, so an unknown key may repeat without an error.
      if (seen[field]) return r.data_error(json::duplicate_field(names[field]));
      seen[field] = true;
    }
    if (!map.colon()) return false;
    if (field == N) {
      // The value must still be consumed, or the next key would be looked for in the middle of it.
      if (!r.skip_value()) return false;
    } else if (!read_member(field)) {
      return false;
    }
  }
  // next_key returns false both at the end of the map and on an error, so the two are told apart
  // here before missing fields are looked for.
  if (r.failed()) return false;
  // Checked in the order given, so the first absent field is the one named in the error.
  for (size_t f : required) {
    if (!seen[f]) return r.data_error(json::missing_field(names[f]));
  }
  return true;
}

// resumed_at is not required: left out or null, it stays empty, which means the bucket was copied
// from its beginning.
bool read_bucket(Reader& r, engine::BucketReport& b) {
  if (!r.begin_map("struct BucketReport")) return false;
  static constexpr std::array<std::string_view, 3> kNames = {"bucket_id", "events_new",
                                                             "resumed_at"};
  bool ok = read_members(r, kNames, {0, 1}, [&](size_t f) {
    switch (f) {
      case 0:
        return r.read_string(b.bucket_id);
      case 1:
        return r.read_i64(b.events_new);
      default: {
        bool is_null = false;
        if (!r.read_null(is_null)) return false;
        if (is_null) return true;
        models::Instant t;
        if (!read_time(r, t)) return false;
        b.resumed_at = t;
        return true;
      }
    }
  });
  // The result goes through end_map even after a failed member, so each begin_map that succeeded
  // has its counterpart.
  return r.end_map(ok);
}

// The members may come in any order, so reason and error are held in locals and the variant is
// chosen once the whole map has been read. A text that does not belong to the kind is ignored: an
// imported outcome may carry an error member.
bool read_outcome(Reader& r, PeerOutcome& out) {
  if (!r.begin_map("struct PeerOutcome")) return false;
  static constexpr std::array<std::string_view, 3> kNames = {"kind", "reason", "error"};
  std::string kind, reason, error;
  bool has_reason = false, has_error = false;
  bool ok = read_members(r, kNames, {0}, [&](size_t f) {
    if (f == 0) return r.read_string(kind);
    // The flag separates a missing reason from an empty one, so "reason": "" is accepted for a
    // skipped peer. The comma expression sets it and then returns the result of the read.
    if (f == 1) return has_reason = true, r.read_string(reason);
    return has_error = true, r.read_string(error);
  });
  if (ok) {
    if (kind == "imported") {
      out.value = PeerOutcome::Imported{};
    } else if (kind == "skipped") {
      if (!has_reason) ok = r.data_error(json::missing_field("reason"));
      out.value = PeerOutcome::Skipped{reason};
    } else if (kind == "failed") {
      if (!has_error) ok = r.data_error(json::missing_field("error"));
      out.value = PeerOutcome::Failed{error};
    } else {
      ok = r.data_error(json::unknown_variant(kind, {"imported", "skipped", "failed"}));
    }
  }
  return r.end_map(ok);
}

bool read_peer(Reader& r, engine::PeerReport& p) {
  if (!r.begin_map("struct PeerReport")) return false;
  static constexpr std::array<std::string_view, 5> kNames = {"device_id", "hostname", "path",
                                                             "outcome", "buckets"};
  // The bucket list must be present even when it is empty, as it is for a peer that was not
  // imported.
  bool ok = read_members(r, kNames, {0, 1, 2, 3, 4}, [&](size_t f) {
    switch (f) {
      case 0:
        return r.read_string(p.device_id);
      case 1:
        return r.read_string(p.hostname);
      case 2: {
        std::string path;
        if (!r.read_string(path)) return false;
        p.path = path;
        return true;
      }
      case 3:
        return read_outcome(r, p.outcome);
      default:
        return json::read_list(r, p.buckets, read_bucket);
    }
  });
  return r.end_map(ok);
}

bool read_strings(Reader& r, std::vector<std::string>& out) {
  return json::read_list(r, out, [](Reader& rr, std::string& s) { return rr.read_string(s); });
}

// The index follows kReportNames, and both the map and the array form come through here, so a new
// field needs its name and its case at the same position.
bool read_report_field(Reader& r, size_t f, SyncReport& rep) {
  switch (f) {
    case 0:
      return read_time(r, rep.started);
    case 1:
      return read_time(r, rep.finished);
    case 2:
      return read_mode(r, rep.mode);
    case 3:
      return json::read_list(r, rep.peers, read_peer);
    case 4:
      return json::read_list(r, rep.pushed, read_bucket);
    default:
      return read_strings(r, rep.warnings);
  }
}

constexpr std::array<std::string_view, 6> kReportNames = {"started", "finished", "mode",
                                                          "peers",   "pushed",   "warnings"};

bool read_report_map(Reader& r, SyncReport& rep) {
  return read_members(r, kReportNames, {0, 1, 2, 3, 4},
                      [&](size_t f) { return read_report_field(r, f, rep); });
}

// Takes the fields by position. With five elements the loop stops at i = 5 and warnings stays
// empty; with three it stops at i = 3 and the error gives 3 as the length.
bool read_report_seq(Reader& r, SyncReport& rep) {
  SeqAccess seq(r);
  for (size_t i = 0; i < kReportNames.size(); ++i) {
    if (!seq.next()) {
      if (r.failed()) return false;
      if (i == 5) return true;  // the warnings may be left out
      return r.data_error(json::invalid_length(i, "struct SyncReport with 6 elements"));
    }
    if (!read_report_field(r, i, rep)) return false;
  }
  return true;
}

bool read_report(Reader& r, SyncReport& rep) {
  return json::read_struct(r, "struct SyncReport", rep, read_report_map, read_report_seq);
}

}  // namespace

Result<SyncReport, std::string> parse_report_text(std::string_view text) {
  auto report = json::read_document<SyncReport>(text, read_report);
  if (!report) return Err(report.error().message);
  return std::move(*report);
}

Result<std::optional<SyncReport>, std::string> load_last_report() {
  auto path = last_report_path();
  if (!path) return Err(path.error());
  // Having no saved report is a normal state, so a path whose metadata cannot be read gives an
  // empty optional. A file that passes this test and then cannot be read is an error.
  if (!engine::metadata_readable(*path)) return std::optional<SyncReport>();
  auto text = platform::read_file(*path);
  if (!text) return Err(text.error().message);
  if (!json::is_valid_utf8(*text)) return Err(std::string("stream did not contain valid UTF-8"));
  auto report = parse_report_text(*text);
  if (!report) return Err(report.error());
  return std::optional<SyncReport>(std::move(*report));
}

}  // namespace qx::sync
