// The device of origin of pulled buckets. A pulled bucket records the device whose history it
// holds; a peer with the same host name under another device id is that device's successor
// when the recorded device has no database left in the sync folder (the host was reinstalled:
// its history merges), and another device in use when it has one (the two histories are kept
// apart, with a warning that names both devices, both folders and the ways out). Not
// thread-safe; logs with the target qx_sync::sync.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "datastore/datastore.h"
#include "models/bucket.h"

namespace qx::sync::engine {

// The device folders of the sync folder that hold a database (of either layout, hidden folders
// left out), by device id. The folder is walked on the first lookup and kept from then on.
class DeviceFolders {
 public:
  explicit DeviceFolders(std::filesystem::path sync_dir) : sync_dir_(std::move(sync_dir)) {}

  // Sorted by path; empty when the device has none (or the sync folder cannot be listed).
  const std::vector<std::filesystem::path>& of(const std::string& device_id);

 private:
  std::filesystem::path sync_dir_;
  std::optional<std::map<std::string, std::vector<std::filesystem::path>>> folders_;
};

// The peer of a pull, as the destination checks see it.
struct PeerOrigin {
  std::string device_id;
  std::filesystem::path folder;     // the folder of the peer's database
  DeviceFolders* others = nullptr;  // none: every recorded device counts as still present
};

// Why one bucket of the peer was not imported.
struct KeptApart {
  enum class Kind {
    kOtherDevice,  // the destination holds the history of another device of that host name
    kOwnHistory,   // the bucket is this device's own (its folder copied under another id)
  };
  Kind kind = Kind::kOtherDevice;
  std::string bucket_id;  // the destination (kOtherDevice) or the peer's bucket (kOwnHistory)
  std::string host;       // the peer bucket's host name
  std::string recorded_device_id;                       // kOtherDevice: whose history it holds
  std::vector<std::filesystem::path> recorded_folders;  // kOtherDevice: that device's folders
};

// Whether the destination `dst` found for a bucket of `peer` (host name `host`) may take its
// events: none when it records no device, the peer's, or a device with no database left in the
// sync folder (logged at info as the peer taking over); else the reason to keep it apart.
std::optional<KeptApart> check_origin(const models::Bucket& dst, const PeerOrigin& peer,
                                      const std::string& host);

// The report's warnings for the buckets of `peer` kept apart: one line per recorded device and
// host name, and one for this device's own buckets, each with the ways out.
std::vector<std::string> kept_apart_warnings(const PeerOrigin& peer,
                                             const std::vector<KeptApart>& kept);

// The same finding from the sync folder and the server's buckets, for the status report: the
// peer database `db` of device `device_id`, whose buckets are `bucket_names` with the host name
// `host`, against the server's pulled buckets that record another device with a folder left.
std::vector<std::string> kept_apart_in_folder(const datastore::BucketMap& server_buckets,
                                              const std::string& device_id,
                                              const std::filesystem::path& db,
                                              const std::string& host,
                                              const std::vector<std::string>& bucket_names,
                                              DeviceFolders& folders);

}  // namespace qx::sync::engine
