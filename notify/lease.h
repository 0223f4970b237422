// The capability lease: $XDG_DATA_HOME/quorvix/qx-notify/lease.json, in which a running
// service announces to other programs that it shows desktop notifications, which process it
// is, that it lives (a heartbeat time with an expiry) and when it last delivered one. Every
// write replaces the file atomically under an flock of its folder, which the removal at
// shut-down takes too, so two services of one user never tear the file or delete each other's.
//
// LEASE is process state of the service: set once by start_service, on the heap, never
// destroyed; its mutex serialises every change and write. After its removal at shut-down it
// is closed, so a late delivery receipt cannot bring the file back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "models/instant.h"
#include "models/json_value.h"
#include "notify/once_cell.h"
#include "platform/mutex.h"
#include "platform/result.h"

namespace qx::notify {

// How often the running service sets the lease's heartbeat time to now; well inside
// `expiry_after_seconds`.
inline constexpr std::chrono::seconds kLeaseRefreshInterval{10};

struct LeaseOwner {
  std::string process = "qx-notify";
  uint32_t pid = 0;
  std::string hostname;
};

struct LeaseHeartbeat {
  models::Instant last;
  int64_t expiry_after_seconds = 120;
};

struct DeliveryReceipt {
  std::optional<models::Instant> last_successful;
  std::optional<models::Json> last_payload;
};

struct CapabilityLease {
  std::string capability = "qx-notify";
  uint32_t schema_version = 1;
  std::string desired_state = "enabled";
  std::string effective_state = "running";
  LeaseOwner owner;
  LeaseHeartbeat heartbeat;
  DeliveryReceipt delivery_receipt;
};

// A lease of this process (its pid) for `hostname`, its heartbeat `now`, no receipt yet.
CapabilityLease new_lease(std::string hostname, models::Instant now);

// The file's text: members in the record's order, one per line, two blanks per level, no
// line feed at the end; times RFC 3339 UTC with Z; absent values null.
std::string lease_text(const CapabilityLease& lease);

// <local data>/quorvix/qx-notify/lease.json, its folder created. "Failed to get local data dir"
// when there is no local data folder; the file system's error otherwise.
Result<std::filesystem::path, std::string> lease_path();

// Replaces the file's content with the lease (own temporary file, fsync, rename; the
// temporary removed on failure).
Result<void, std::string> write_lease(const CapabilityLease& lease);

// Deletes the file when it names `owner` (pid and host name); whether it was deleted. A
// missing file, or one of another owner, is left alone and is no error.
Result<bool, std::string> remove_lease_if_owned(const LeaseOwner& owner);

class ServiceLease {
 public:
  explicit ServiceLease(CapabilityLease lease) : lease_(std::move(lease)) {}

  // Applies `change` and writes the file, both under the mutex; does nothing once closed.
  Result<void, std::string> update(const std::function<void(CapabilityLease&)>& change);
  // Closes the lease and removes the file when it is still ours.
  Result<bool, std::string> close_and_remove();

 private:
  Mutex mu_;
  CapabilityLease lease_ QX_GUARDED_BY(mu_);
  bool closed_ QX_GUARDED_BY(mu_) = false;
};

inline OnceCell<ServiceLease>& LEASE = *new OnceCell<ServiceLease>;

}  // namespace qx::notify
