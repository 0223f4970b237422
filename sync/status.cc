/*
 * Builds the text of the status command: settings, server state, the last pass, the entries of the
 * sync folder and a list of warnings. status_text first gathers the facts from the server, the
 * configuration, the saved report and the databases, and then writes them out, so the warnings can
 * compare one source with another. Only an unresolved sync folder or a failed listing of it ends
 * the work; an unreachable server or an unreadable configuration, report or database becomes a
 * line of the text. print_status sends the finished text to a stream.
 */
#include "sync/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "models/time_text.h"
#include "sync/db_summary.h"
#include "sync/engine/classify.h"
#include "sync/engine/destination.h"
#include "sync/engine/origin_device.h"
#include "sync/engine/paths.h"
#include "sync/engine/peer_discovery.h"
#include "sync/engine/report.h"
#include "sync/report_file.h"
#include "sync/report_text.h"
#include "sync/sync_config.h"

namespace qx::sync {

using engine::display_path;
using engine::EntryClass;
using engine::EntryLayout;
using engine::sanitize_origin;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSyncedFrom = "-synced-from-";

// Collects the hosts whose events are already in the local buckets, from the marker in a bucket id
// and from the origin stored in its data. Names go through sanitize_origin because status_text
// looks them up in the same form.
std::set<std::string> imported_origins(const datastore::BucketMap& buckets) {
  std::set<std::string> out;
  for (const auto& [id, bucket] : buckets) {
    if (size_t at = id.find(kSyncedFrom); at != std::string::npos) {
      std::string_view rest = std::string_view(id).substr(at + kSyncedFrom.size());
      // With two markers only the part between them counts: "x-synced-from-a-synced-from-b" gives
      // "a". With one, find returns npos and the rest is kept whole.
      rest = rest.substr(0, rest.find(kSyncedFrom));
      if (!rest.empty()) out.insert(sanitize_origin(rest));
    }
    if (bucket.data.is_object()) {
      auto it = bucket.data.find(std::string(engine::kOriginKey));
      if (it != bucket.data.end() && it->is_string()) {
        out.insert(sanitize_origin(it->get<std::string>()));
      }
    }
  }
  return out;
}

std::optional<models::Instant> local_newest(const datastore::BucketMap& buckets) {
  std::optional<models::Instant> newest;
  for (const auto& [id, bucket] : buckets) {
    // The end in the metadata is preferred and last_updated is the fallback; a bucket with neither
    // is passed over.
    auto t = bucket.metadata.end ? bucket.metadata.end : bucket.last_updated;
    if (t && (!newest || *newest < *t)) newest = t;
  }
  return newest;
}

std::string entry_name(const engine::SyncFolderEntry& e) {
  return e.hostname ? *e.hostname : display_path(e.path);
}

}  // namespace

engine::TextResult<std::string> status_text(engine::LocalServer& server, std::string_view host,
                                            uint16_t port, std::string_view profile) {
  auto sync_dir = engine::resolve_sync_dir();
  if (!sync_dir) return Err(sync_dir.error());
  auto info = server.get_info();
  datastore::BucketMap buckets;
  std::optional<std::string> device_id;
  std::string local_host = server.hostname();
  if (info) {
    local_host = info->hostname;
    // An id that cannot name one folder counts as unknown: an empty one is part of every path.
    if (engine::check_device_id(info->device_id)) device_id = info->device_id;
    // A failed bucket list leaves buckets empty, so newest stays empty too and the age test of the
    // own staging database below does not apply.
    if (auto b = server.get_buckets()) buckets = std::move(*b);
  }
  const auto origins = imported_origins(buckets);
  const auto newest = local_newest(buckets);

  auto config_dir = sync_config_dir_path();
  // Both branches must give the same Result type, so the error of a missing folder is wrapped by
  // hand and shown later like a failed load.
  Result<SyncConfigRead, std::string> config =
      config_dir ? load_sync_config(*config_dir)
                 : Result<SyncConfigRead, std::string>(Err(config_dir.error()));
  auto last = load_last_report();

  auto entries = engine::classify_sync_folder(*sync_dir, device_id);
  if (!entries) return Err(entries.error().message());
  // Runs parallel to entries by index. The outer optional is empty for an entry without a
  // database; the inner Result holds an error when the database could not be summarised. An entry
  // without a database still adds an empty slot, or the indexes would slip.
  std::vector<std::optional<Result<DbSummary, std::string>>> summaries;
  for (const auto& e : *entries) {
    if (e.db_path) {
      summaries.emplace_back(summarize_db(*e.db_path));
    } else {
      summaries.emplace_back();
    }
  }

  std::string out = "qx-sync status\n==============\n";
  out += fmt::format("sync dir: {}\n", display_path(*sync_dir));
  out += fmt::format("profile: {}\n", profile);
  out += fmt::format("local hostname: {}\n", local_host);
  if (info) {
    out += fmt::format("device_id: {}\n", info->device_id);
  } else {
    out += "device_id: (unknown — could not reach local server)\n";
  }
  out += fmt::format("server: {}:{}  {}\n", host, port, info ? "reachable" : "UNREACHABLE");
  constexpr std::string_view kModeNote =
      " — config-derived; see 'Last pass' below for the mode actually used, which wins if "
      "--mode was passed explicitly";
  if (!config) {
    out += fmt::format("daemon mode: (could not read qx-sync config: {})\n", config.error());
  } else if (!config->present) {
    out += fmt::format("daemon mode: push (pull=false, config: {} — not present, default){}\n",
                       display_path(config->path), kModeNote);
  } else {
    out += fmt::format("daemon mode: {} (pull={}, config: {}){}\n", config->pull ? "both" : "push",
                       config->pull ? "true" : "false", display_path(config->path), kModeNote);
  }
  out += "\n";

  // There are three states to tell apart: a failed load, no stored report, and a report.
  if (!last) {
    out += fmt::format("Last pass: (could not read last-sync-report.json: {})\n\n", last.error());
  } else if (!*last) {
    out += "Last pass: (none — no pass has been persisted yet)\n\n";
  } else {
    out += render_last_pass(**last);
    out += "\n";
  }

  if (entries->empty()) {
    out += "Entries: (none)\n";
  } else {
    out += "Entries:\n";
    for (size_t i = 0; i < entries->size(); ++i) {
      out += engine::format_sync_entry((*entries)[i]);
      out += "\n";
      const auto& s = summaries[i];
      if (!s) continue;
      if (!*s) {
        out += fmt::format("    inspect: {}\n", s->error());
        continue;
      }
      const DbSummary& sum = **s;
      if (sum.hostname) out += fmt::format("    hostname (buckets): {}\n", *sum.hostname);
      out += fmt::format("    buckets: {}  events: {}  newest: {}\n", sum.bucket_count,
                         sum.total_events,
                         sum.newest_end ? models::time_offset(*sum.newest_end) : "-");
      if (sum.hostname) {
        out += fmt::format("    imported locally: {}\n",
                           origins.count(sanitize_origin(*sum.hostname)) ? "yes" : "no");
      }
    }
  }
  out += "\n";

  std::vector<std::string> warnings;
  // False also when the configuration could not be read, which is why the warning below tests
  // config as well: an unknown setting is not reported as off.
  const bool pull_on = config && config->present && config->pull;
  const bool any_peer = std::any_of(entries->begin(), entries->end(), [](const auto& e) {
    return e.entry_class == EntryClass::kPeer;
  });
  if (any_peer && config && !pull_on) {
    warnings.push_back(fmt::format(
        "pull is off in {}; peers below are visible but not imported by the daemon (set pull = "
        "true, or run `qx-sync sync`)",
        display_path(config->path)));
  }
  auto has_layout = [&](EntryLayout l) {
    return std::any_of(entries->begin(), entries->end(),
                       [&](const auto& e) { return e.layout == l && e.db_path; });
  };
  if (has_layout(EntryLayout::kTwoLevel) && has_layout(EntryLayout::kThreeLevel)) {
    warnings.push_back(
        "sync folder has both 2-level ({device_id}/*.db) and 3-level "
        "({hostname}/{device_id}/*.db) databases; new daemon pushes should use the 3-level host "
        "layout");
  }
  // The map orders these warnings by device id. The pointers refer into entries, which must not
  // change while groups is in use.
  std::map<std::string, std::vector<const engine::SyncFolderEntry*>> groups;
  for (const auto& e : *entries) {
    if (e.device_id && e.db_path) groups[*e.device_id].push_back(&e);
  }
  for (const auto& [id, group] : groups) {
    if (group.size() > 1) {
      std::string names;
      for (const auto* e : group) names += (names.empty() ? "" : ", ") + entry_name(*e);
      warnings.push_back(fmt::format(
          "device_id {} appears under {} folders: {} — pulling both can truncate history", id,
          group.size(), names));
    }
    bool any_three = false;
    // The 2-level files are measured against the largest 3-level one: with 3-level sizes 40 and
    // 90, a 2-level file of 70 is called orphaned and one of 100 gets the do-not-delete text. That
    // text is also used when either size is unknown.
    std::optional<uint64_t> largest;
    for (const auto* e : group) {
      if (e->layout != EntryLayout::kThreeLevel) continue;
      any_three = true;
      if (e->size && (!largest || *largest < *e->size)) largest = e->size;
    }
    // Without a 3-level entry there is nothing to compare with.
    if (!any_three) continue;
    for (const auto* e : group) {
      if (e->layout != EntryLayout::kTwoLevel) continue;
      if (e->size && largest && *e->size <= *largest) {
        warnings.push_back(fmt::format(
            "{} ({}) is an orphaned 2-level staging db — device_id {} already has a larger "
            "3-level entry; safe to delete (Syncthing will propagate the delete)",
            display_path(e->path), e->size ? engine::size_text(e->size) : "?", id));
      } else {
        warnings.push_back(fmt::format(
            "{} ({}) is a 2-level staging db that is LARGER than its 3-level counterpart for "
            "device_id {} — its history may not yet be fully present in the 3-level entry; do "
            "NOT delete until the sizes equalise",
            display_path(e->path), e->size ? engine::size_text(e->size) : "?", id));
      }
    }
  }
  // A flag, so that several such files give one warning.
  bool test_db = false;
  engine::DeviceFolders folders(*sync_dir);
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& e = (*entries)[i];
    // Tested before the summary, so a database that could not be inspected still counts.
    if (e.db_path && e.db_path->filename() == "test.db") test_db = true;
    const auto& s = summaries[i];
    // The tests from here on need the content of the database; an inspection error is already
    // printed under Entries.
    if (!s || !*s) continue;
    const DbSummary& sum = **s;
    if (e.hostname && sum.hostname && *e.hostname != *sum.hostname) {
      warnings.push_back(fmt::format("folder name '{}' ≠ bucket hostname '{}' ({})", *e.hostname,
                                     *sum.hostname, display_path(e.path)));
    }
    if (pull_on && e.entry_class == EntryClass::kPeer) {
      // A peer with no host name in its buckets cannot be looked up in origins and gives no
      // warning.
      if (sum.hostname && origins.count(sanitize_origin(*sum.hostname)) == 0) {
        warnings.push_back(fmt::format("peer {} ({}) has not been imported locally",
                                       e.device_id.value_or("?"), *sum.hostname));
      }
    } else if (e.entry_class == EntryClass::kOwnStaging && newest && sum.newest_end &&
               *sum.newest_end < *newest) {
      // Both times must be known, and equal ones give no warning.
      warnings.push_back(fmt::format(
          "own staging newest event ({}) is older than local server newest ({}) — this device "
          "may not be publishing",
          models::time_offset(*sum.newest_end), models::time_offset(*newest)));
    }
    // One such bucket is enough; the advice then depends on whose database it is.
    bool re_exported = std::any_of(sum.buckets.begin(), sum.buckets.end(), [](const auto& b) {
      return engine::is_synced_from_bucket(b.first);
    });
    if (re_exported) {
      warnings.push_back(fmt::format("{} still contains re-exported …-synced-from-… buckets{}",
                                     display_path(e.path),
                                     e.entry_class == EntryClass::kOwnStaging
                                         ? "; prune with `qx-sync status --clean-legacy --dry-run`"
                                         : "; only its owning device can prune it"));
    }
    // kept_apart_in_folder takes the device id, the file and the host name, so a peer lacking one
    // of them is passed over. The texts it returns join the warnings as they are.
    if (e.entry_class == EntryClass::kPeer && e.device_id && e.db_path && sum.hostname) {
      std::vector<std::string> names;
      for (const auto& b : sum.buckets) names.push_back(b.first);
      for (auto& w : engine::kept_apart_in_folder(buckets, *e.device_id, *e.db_path, *sum.hostname,
                                                  names, folders)) {
        warnings.push_back(std::move(w));
      }
    }
  }
  if (test_db) {
    warnings.push_back(
        "staging databases are still named test.db — leftover test scaffolding in a directory "
        "users are told to inspect");
  }
  if (warnings.empty()) {
    out += "Warnings: none\n";
  } else {
    out += "Warnings:\n";
    for (const auto& w : warnings) out += fmt::format("  ! {}\n", w);
  }
  return out;
}

engine::TextResult<void> print_status(engine::LocalServer& server, std::string_view host,
                                      uint16_t port, std::string_view profile, std::ostream& out) {
  // The whole text exists before the first byte is written, so a failed status prints nothing.
  auto text = status_text(server, host, port, profile);
  if (!text) return Err(text.error());
  // The flush comes before the test of out because a buffered stream may report a failed write
  // only then.
  out << *text << std::flush;
  if (!out) return Err(std::string("failed to write to standard output"));
  return {};
}

}  // namespace qx::sync
