/*
 * Builds the lease record, turns it into JSON and keeps the file on disk in step with it. Writing
 * and removal both ask lease_path for the file first, which also creates the folder, and then hold
 * the folder's lock until they return. The removal's owner check and delete are therefore one step
 * to other services that take the lock. ServiceLease puts its own mutex around both, always taken
 * before the folder lock, and a closed flag that turns later updates into no-ops.
 */
#include "notify/lease.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "models/time_text.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/known_folders.h"
#include "platform/private_files.h"

namespace qx::notify {
namespace {

// A default-constructed json value is null, so an absent time keeps its key in the file.
nlohmann::ordered_json time_or_null(const std::optional<models::Instant>& t) {
  return t ? nlohmann::ordered_json(models::time_z(*t)) : nlohmann::ordered_json();
}

// The folder must exist already, which lease_path sees to. Callers keep the returned lock in a
// local variable for as long as they touch the file.
Result<platform::FileLock, std::string> lock_lease_folder(const std::filesystem::path& path) {
  auto lock = platform::lock_folder(path.parent_path());
  if (!lock) {
    return Err(
        fmt::format("Failed to lock {}: {}", path.parent_path().string(), lock.error().message()));
  }
  return std::move(*lock);
}

}  // namespace

CapabilityLease new_lease(std::string hostname, models::Instant now) {
  CapabilityLease lease;
  lease.owner.pid = static_cast<uint32_t>(platform::process_id());
  lease.owner.hostname = std::move(hostname);
  lease.heartbeat.last = now;
  return lease;
}

std::string lease_text(const CapabilityLease& lease) {
  nlohmann::ordered_json doc;
  doc["capability"] = lease.capability;
  doc["schema_version"] = lease.schema_version;
  doc["desired_state"] = lease.desired_state;
  doc["effective_state"] = lease.effective_state;
  doc["owner"] = {{"process", lease.owner.process},
                  {"pid", lease.owner.pid},
                  {"hostname", lease.owner.hostname}};
  doc["heartbeat"] = {{"last", models::time_z(lease.heartbeat.last)},
                      {"expiry_after_seconds", lease.heartbeat.expiry_after_seconds}};
  nlohmann::ordered_json receipt;
  receipt["last_successful"] = time_or_null(lease.delivery_receipt.last_successful);
  // The payload goes through text to become an ordered_json. Bytes that are not UTF-8 are replaced
  // on the way, since a strict dump would throw on them.
  receipt["last_payload"] =
      lease.delivery_receipt.last_payload
          ? nlohmann::ordered_json::parse(lease.delivery_receipt.last_payload->dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace))
          : nlohmann::ordered_json();
  doc["delivery_receipt"] = std::move(receipt);
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::filesystem::path, std::string> lease_path() {
  auto data = platform::local_data_dir();
  if (!data) return Err(std::string("Failed to get local data dir"));
  const std::filesystem::path dir = *data / "quorvix" / "qx-notify";
  if (auto made = platform::create_private_directories(dir); !made) {
    return Err(fmt::format("Failed to create {}: {}", dir.string(), made.error().message()));
  }
  return dir / "lease.json";
}

Result<void, std::string> write_lease(const CapabilityLease& lease) {
  auto path = lease_path();
  if (!path) return Err(path.error());
  auto lock = lock_lease_folder(*path);
  if (!lock) return Err(lock.error());
  if (auto written = platform::write_file_atomic(*path, lease_text(lease)); !written) {
    return Err(written.error().message);
  }
  return {};
}

Result<bool, std::string> remove_lease_if_owned(const LeaseOwner& owner) {
  auto path = lease_path();
  if (!path) return Err(path.error());
  auto lock = lock_lease_folder(*path);
  if (!lock) return Err(lock.error());
  std::error_code ec;
  // A check that fails gives false as well, so it ends like a missing file.
  if (!std::filesystem::exists(*path, ec)) return false;
  auto text = platform::read_file(*path);
  if (!text) return Err(text.error().message);
  // Malformed text yields a discarded value instead of an exception; it is no object, so the file
  // is left alone.
  const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("owner") || !doc["owner"].is_object()) return false;
  const auto& found = doc["owner"];
  // A missing member reads as null, which equals neither a number nor a string. Both members must
  // match: pid 4711 on another host is not ours.
  const bool ours = found.value("pid", nlohmann::json()) == nlohmann::json(owner.pid) &&
                    found.value("hostname", nlohmann::json()) == nlohmann::json(owner.hostname);
  if (!ours) return false;
  if (!std::filesystem::remove(*path, ec) && ec) {
    return Err(fmt::format("Failed to remove {}: {}", path->string(), ec.message()));
  }
  return true;
}

// The change stays in lease_ even when the write fails, so the next successful update writes it
// too.
Result<void, std::string> ServiceLease::update(
    const std::function<void(CapabilityLease&)>& change) {
  MutexLock lock(mu_);
  if (closed_) return {};
  change(lease_);
  return write_lease(lease_);
}

Result<bool, std::string> ServiceLease::close_and_remove() {
  MutexLock lock(mu_);
  // Set before the removal and kept if that fails, so no later update writes the file again.
  closed_ = true;
  return remove_lease_if_owned(lease_.owner);
}

}  // namespace qx::notify
