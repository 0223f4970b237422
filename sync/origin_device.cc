/*
 * Decides whether a peer's events may go into a bucket that records another device as its origin,
 * and words the refusals. The decision rests on the sync folder: a recorded device with no
 * database left there is succeeded by the peer, while one that still has a database keeps its
 * history apart. DeviceFolders answers that question from a single scan. check_origin judges one
 * destination bucket, and kept_apart_in_folder applies the same rule to the server's buckets
 * without copying anything. Their KeptApart entries become readable lines in kept_apart_warnings.
 */
#include "sync/origin_device.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/log.h"
#include "sync/destination.h"
#include "sync/paths.h"
#include "sync/sync.h"

namespace qx::sync {

namespace fs = std::filesystem;

namespace {

// A folder of the sync folder that may name a host or a device: not hidden, named in UTF-8.
std::optional<std::string> folder_name(const fs::directory_entry& entry) {
  if (!is_folder(entry)) return std::nullopt;
  auto name = utf8_name(entry.path());
  // The scan passes over a folder without a usable name together with all that lies below it, so a
  // hidden top folder hides its device folders too.
  if (!name || name->empty() || (*name)[0] == '.') return std::nullopt;
  return name;
}

bool holds_db(const fs::path& folder) {
  auto listing = list_folder(folder);
  if (!listing) return false;
  return std::any_of(listing->entries.begin(), listing->entries.end(), [](const auto& e) {
    return is_regular_file(e) && has_db_extension(e.path());
  });
}

std::string shown_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : " and ") + display_path(p);
  return out;
}

// "Bucket 'a' holds" or "Buckets 'a', 'b' hold": the buckets as the subject of `verb`.
std::string buckets_subject(const std::vector<std::string>& ids, std::string_view one,
                            std::string_view several) {
  std::string out = ids.size() == 1 ? "Bucket " : "Buckets ";
  for (size_t i = 0; i < ids.size(); ++i) out += fmt::format("{}'{}'", i ? ", " : "", ids[i]);
  return fmt::format("{} {}", out, ids.size() == 1 ? one : several);
}

// The pointer refers to text inside the bucket and is valid only while that bucket lives
// unchanged. A missing key and a value of another type both give null, so callers treat either as
// nothing recorded.
const std::string* text_member(const models::Bucket& b, std::string_view key) {
  auto it = b.data.find(std::string(key));
  if (it == b.data.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

const std::vector<fs::path>& DeviceFolders::of(const std::string& device_id) {
  if (!folders_) {
    // The map is made before the scan, so an empty outcome is kept too and later calls do not read
    // the folder again. Folders added or removed after the first call are not seen by this object.
    folders_.emplace();
    auto record = [&](const fs::directory_entry& folder, const std::string& name) {
      if (holds_db(folder.path())) (*folders_)[name].push_back(folder.path());
    };
    // Both layouts: {device}/x.db at the top and {host}/{device}/x.db below it.
    if (auto top = list_folder(sync_dir_)) {
      for (const auto& first : top->entries) {
        auto first_name = folder_name(first);
        if (!first_name) continue;
        // A top folder is tried both as a device and as a host. With h1/d1/x.db, h2/d1/y.db and
        // d2/z.db, d1 gets two folders and d2 one, while h1 gets none because it holds no database
        // directly.
        record(first, *first_name);
        auto below = list_folder(first.path());
        if (!below) continue;
        for (const auto& second : below->entries) {
          if (auto second_name = folder_name(second)) record(second, *second_name);
        }
      }
    }
    // Listing order depends on the file system; sorting gives the warnings the same wording on
    // each run.
    for (auto& [id, paths] : *folders_) std::sort(paths.begin(), paths.end(), path_less);
  }
  // The method returns a reference, so an unknown device needs an empty list that outlives the
  // call.
  static const std::vector<fs::path> kNone;
  auto it = folders_->find(device_id);
  return it == folders_->end() ? kNone : it->second;
}

// No value means the import may go on. Suppose the bucket records d1 and the peer is d2: while
// h/d1 holds a database, the result names that folder and the histories stay apart; once d1 has
// none left, d2 continues the bucket. Without a lookup there is nothing to show that d1 has left,
// so the bucket is kept apart with an empty folder list.
std::optional<KeptApart> check_origin(const models::Bucket& dst, const PeerOrigin& peer,
                                      const std::string& host) {
  const std::string* recorded = text_member(dst, kOriginDeviceKey);
  if (recorded == nullptr || *recorded == peer.device_id) return std::nullopt;
  std::vector<fs::path> folders;
  if (peer.others != nullptr) {
    folders = peer.others->of(*recorded);
    if (folders.empty()) {
      log::info(kSyncTarget,
                "   \u21aa Device {} has no database left in the sync folder: device {} ({}) "
                "continues its history in '{}'",
                *recorded, peer.device_id, display_path(peer.folder), dst.id);
      return std::nullopt;
    }
  }
  return KeptApart{KeptApart::Kind::kOtherDevice, dst.id, host, *recorded, std::move(folders)};
}

std::vector<std::string> kept_apart_warnings(const PeerOrigin& peer,
                                             const std::vector<KeptApart>& kept) {
  std::vector<std::string> lines;
  const std::string peer_folder = display_path(peer.folder);
  // In the order of first appearance: one line per (recorded device, host name).
  std::vector<const KeptApart*> firsts;
  for (const auto& k : kept) {
    bool seen = std::any_of(firsts.begin(), firsts.end(), [&](const KeptApart* f) {
      return f->kind == k.kind && f->recorded_device_id == k.recorded_device_id &&
             (k.kind == KeptApart::Kind::kOwnHistory || f->host == k.host);
    });
    // These point into the caller's vector, which is not changed here, so they stay valid through
    // the second loop.
    if (!seen) firsts.push_back(&k);
  }
  for (const KeptApart* first : firsts) {
    std::vector<std::string> ids;
    // Collects the group with the same test that picked its first member. The two conditions must
    // stay alike, or a bucket would be missing from its line or named in two. Buckets a and b
    // recorded for d1 on host h1, and c for d1 on h2, give one line for a and b and another for c.
    // The host does not divide own history, whose message names no host.
    for (const auto& k : kept) {
      if (k.kind == first->kind && k.recorded_device_id == first->recorded_device_id &&
          (k.kind == KeptApart::Kind::kOwnHistory || k.host == first->host)) {
        ids.push_back(k.bucket_id);
      }
    }
    if (first->kind == KeptApart::Kind::kOwnHistory) {
      lines.push_back(fmt::format(
          "{}: the folder {} of device {} is a copy of this device's own under another device id; "
          "refusing to import this device's "
          "history again. If it is this device's earlier folder (a reinstall gave this device a "
          "new device id), remove {} from the sync folder",
          buckets_subject(ids, "has the id and creation time of this device's own bucket",
                          "have the ids and creation times of this device's own buckets"),
          peer_folder, peer.device_id, peer_folder));
      continue;
    }
    const std::string& old_id = first->recorded_device_id;
    // The folders are taken from the first bucket of the group, as its members share the recorded
    // device. With none known, the advice says "its folder" and the parenthesis after the device
    // is left out.
    const std::string old_folders = first->recorded_folders.empty()
                                        ? std::string("its folder")
                                        : shown_paths(first->recorded_folders);
    lines.push_back(fmt::format(
        "{} the history of device {}{} and device {} ({}) has the same host name '{}': refusing "
        "to mix the two histories, so device {}'s events are not imported there. If device {} "
        "is gone (this host was reinstalled under a new device id), remove {} from the sync "
        "folder: the next pass takes device {} as its successor and merges its history. If both "
        "devices are in use, rename one host",
        buckets_subject(ids, "holds", "hold"), old_id,
        first->recorded_folders.empty() ? "" : " (" + old_folders + ")", peer.device_id,
        peer_folder, first->host, peer.device_id, old_id, old_folders, peer.device_id));
  }
  return lines;
}

std::vector<std::string> kept_apart_in_folder(const datastore::BucketMap& server_buckets,
                                              const std::string& device_id, const fs::path& db,
                                              const std::string& host,
                                              const std::vector<std::string>& bucket_names,
                                              DeviceFolders& folders) {
  const PeerOrigin peer{device_id, db.parent_path(), &folders};
  // The sanitised form serves only to match bucket names; the warnings show the host name as
  // given.
  const std::string origin = sanitize_origin(host);
  std::vector<KeptApart> kept;
  for (const auto& [id, bucket] : server_buckets) {
    const std::string* recorded = text_member(bucket, kOriginDeviceKey);
    if (recorded == nullptr || *recorded == device_id) continue;
    // One matching name is enough, so a server bucket is entered once however many names meet it.
    // The explicit capture of bucket is needed because a structured binding cannot be captured by
    // default in C++17.
    bool meets = std::any_of(
        bucket_names.begin(), bucket_names.end(),
        [&, &bucket = bucket](const auto& name) { return matches_origin(name, origin, bucket); });
    if (!meets) continue;
    const auto& left = folders.of(*recorded);
    // A device that has left gives no entry, and unlike check_origin nothing is logged about the
    // succession, since no events are copied here.
    if (!left.empty()) {
      kept.push_back(KeptApart{KeptApart::Kind::kOtherDevice, id, host, *recorded, left});
    }
  }
  return kept_apart_warnings(peer, kept);
}

}  // namespace qx::sync
