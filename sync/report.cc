/*
 * Turns the record of a sync pass into JSON text and keeps it on disk as the last report. A record
 * starts in SyncReport::begin, gathers warnings through add_warnings and can absorb another pass
 * through merge_reports. save_last_report then asks last_report_path for the place, creates the
 * folders, renders the record and replaces the file. The rendering drives one PrettyWriter, whose
 * state decides commas and line breaks, so its calls must come in document order with a value
 * after each key.
 */
#include "sync/report.h"

#include <chrono>
#include <cstdlib>

#include "models/json/utf8.h"
#include "models/json/writer.h"
#include "models/time_text.h"
#include "module_dirs/module_dirs.h"
#include "platform/atomic_file.h"
#include "platform/known_folders.h"
#include "platform/log.h"
#include "platform/private_files.h"
#include "program/profile.h"

namespace qx::sync {

namespace fs = std::filesystem;

namespace {

// A pretty writer for the report's fixed shape: one member or element per line.
class PrettyWriter {
 public:
  std::string take() { return std::move(out_); }

  void open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
    first_ = true;
  }
  // An empty list or object closes on the line it opened, as [], because first_ is still true.
  // Afterwards first_ is false whatever was inside, so the next sibling gets its comma.
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out_.push_back(bracket);
    first_ = false;
  }
  void key(std::string_view k) {
    item();
    models::json::write_string(out_, k);
    out_ += ": ";
    pending_value_ = true;
  }
  void string(std::string_view s) {
    value_start();
    models::json::write_string(out_, s);
  }
  void integer(int64_t v) {
    value_start();
    models::json::write_int(out_, v);
  }
  void null() {
    value_start();
    out_ += "null";
  }
  void time(const models::Instant& t) {
    value_start();
    out_.push_back('"');
    models::write_time_z(t, out_);
    out_.push_back('"');
  }
  void begin_object() {
    value_start();
    open('{');
  }
  void begin_array() {
    value_start();
    open('[');
  }

 private:
  void newline() {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  // Starts a new member or element: a comma after a sibling, then a line break at the current
  // depth. At depth 0 there is no break, so the document begins with its bracket.
  void item() {
    if (!first_) out_.push_back(',');
    if (depth_ > 0) newline();
    first_ = false;
  }
  // A value after a key goes on the key's line; an array element on its own line.
  void value_start() {
    if (pending_value_) {
      pending_value_ = false;
    } else {
      item();
    }
  }

  std::string out_;
  int depth_ = 0;
  // True until the innermost open bracket has received an item.
  bool first_ = true;
  bool pending_value_ = false;
};

void write_buckets(PrettyWriter& w, const std::vector<BucketReport>& buckets) {
  w.begin_array();
  for (const auto& b : buckets) {
    w.begin_object();
    w.key("bucket_id");
    w.string(b.bucket_id);
    w.key("events_new");
    w.integer(b.events_new);
    w.key("resumed_at");
    if (b.resumed_at) {
      w.time(*b.resumed_at);
    } else {
      w.null();
    }
    w.close('}');
  }
  w.close(']');
}

// Writes the kind first and then the one text that goes with it; an imported peer has no second
// member. read_outcome expects the same names when it reads a report.
void write_outcome(PrettyWriter& w, const PeerOutcome& outcome) {
  w.begin_object();
  w.key("kind");
  if (std::holds_alternative<PeerOutcome::Imported>(outcome.value)) {
    w.string("imported");
  } else if (const auto* s = std::get_if<PeerOutcome::Skipped>(&outcome.value)) {
    w.string("skipped");
    w.key("reason");
    w.string(s->reason);
  } else {
    w.string("failed");
    w.key("error");
    w.string(std::get<PeerOutcome::Failed>(outcome.value).error);
  }
  w.close('}');
}

}  // namespace

std::string_view mode_text(SyncMode mode) {
  switch (mode) {
    case SyncMode::kPush:
      return "push";
    case SyncMode::kPull:
      return "pull";
    // Leaves the switch for the final return, which also covers a value outside the enumerators.
    case SyncMode::kBoth:
      break;
  }
  return "both";
}

SyncReport SyncReport::begin(SyncMode mode, models::Instant now) {
  SyncReport r;
  r.started = now;
  r.finished = now;
  r.mode = mode;
  return r;
}

models::Instant now_utc() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return models::Instant::from_unix_nanos(static_cast<int64_t>(ns));
}

void add_warnings(SyncReport& report, std::vector<std::string> lines) {
  for (auto& line : lines) {
    // Logged before the move, which may leave line empty.
    log::warn(kReportTarget, "{}", line);
    report.warnings.push_back(std::move(line));
  }
}

// Widens the time span to cover both passes: 10:00 to 10:05 merged with 10:02 to 10:09 gives 10:00
// to 10:09. Push merged with pull becomes both, while push with push stays push. The lists are
// joined without looking for duplicates, so a peer met in both passes appears twice.
void merge_reports(SyncReport& target, SyncReport source) {
  if (source.started < target.started) target.started = source.started;
  if (!(source.finished < target.finished)) target.finished = source.finished;
  if (source.mode != target.mode) target.mode = SyncMode::kBoth;
  for (auto& p : source.peers) target.peers.push_back(std::move(p));
  for (auto& b : source.pushed) target.pushed.push_back(std::move(b));
  for (auto& w : source.warnings) target.warnings.push_back(std::move(w));
}

Result<std::string, std::string> report_file_text(const SyncReport& report) {
  PrettyWriter w;
  w.begin_object();
  w.key("started");
  w.time(report.started);
  w.key("finished");
  w.time(report.finished);
  w.key("mode");
  w.string(mode_text(report.mode));
  w.key("peers");
  w.begin_array();
  for (const auto& peer : report.peers) {
    // A POSIX path may hold any bytes but JSON text must be UTF-8, so one bad path fails the whole
    // report and the part already written is dropped.
    if (!models::json::is_valid_utf8(peer.path.native())) {
      return Err("path contains invalid UTF-8 characters: " + peer.path.native());
    }
    w.begin_object();
    w.key("device_id");
    w.string(peer.device_id);
    w.key("hostname");
    w.string(peer.hostname);
    w.key("path");
    w.string(peer.path.native());
    w.key("outcome");
    write_outcome(w, peer.outcome);
    w.key("buckets");
    write_buckets(w, peer.buckets);
    w.close('}');
  }
  w.close(']');
  w.key("pushed");
  write_buckets(w, report.pushed);
  w.key("warnings");
  w.begin_array();
  for (const auto& warning : report.warnings) w.string(warning);
  w.close(']');
  w.close('}');
  return w.take();
}

Result<fs::path, std::string> last_report_path() {
  const char* env = std::getenv("QX_SYNC_LAST_REPORT");
  // A value that is not valid UTF-8 is passed over like an empty one, and the profile's folder is
  // used.
  if (env != nullptr && *env != '\0' && models::json::is_valid_utf8(env)) return fs::path(env);
  auto folder = module_dirs::module_dir_path(program::get_profile(), program::kServerModule);
  if (!folder) return Err(std::string("Could not get data dir"));
  return *folder / "qx-sync" / "last-sync-report.json";
}

void save_last_report(const SyncReport& report) {
  // The lambda lets each step leave early with its error, while success and failure are logged in
  // one place below.
  auto save = [&]() -> Result<fs::path, std::string> {
    auto path = last_report_path();
    if (!path) return path;
    // A bare file name from the environment has no parent, so there is no folder to create.
    if (path->has_parent_path()) {
      if (auto made = platform::create_private_directories(path->parent_path()); !made) {
        return Err("cannot create " + path->parent_path().string() + ": " + made.error().message());
      }
    }
    auto text = report_file_text(report);
    if (!text) return Err(text.error());
    if (auto r = platform::write_file_atomic(*path, *text); !r) return Err(r.error().message);
    return path;
  };
  auto saved = save();
  if (saved) {
    log::debug(kReportTarget, "Wrote last sync report to {}", saved->string());
  } else {
    log::warn(kReportTarget, "Failed to persist last sync report: {}", saved.error());
  }
}

}  // namespace qx::sync
