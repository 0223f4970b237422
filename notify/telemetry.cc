/*
 * Counts deliveries per notification kind and reports the totals to the server. Senders call
 * record_delivery, which adds to the one process-wide object under its lock. The heartbeat loop
 * copies the counters each cycle, turns the copy into JSON and sends it, and refreshes the lease
 * file on a separate interval.
 */
#include "notify/telemetry.h"

#include "models/event.h"
#include "models/time_text.h"
#include "notify/clock.h"
#include "notify/logging.h"
#include "platform/log.h"

namespace qx::notify {
namespace {

constexpr std::string_view kTelemetryTarget = "qx_notify::telemetry";
}  // namespace

// Seeds an entry for each kind, so a kind without deliveries is reported with zeros instead of
// being absent.
Telemetry::Telemetry(models::Instant session_started) : session_started_(session_started) {
  for (NotificationKind kind : kNotificationKinds) counts_[std::string(kind_name(kind))] = {};
}

void Telemetry::record(NotificationKind kind, DeliveryOutcome outcome, uint64_t n) {
  MutexLock lock(mu_);
  NotificationCounts& c = counts_[std::string(kind_name(kind))];
  (outcome == DeliveryOutcome::kShown ? c.shown : c.forwarded) += n;
}

std::map<std::string, NotificationCounts> Telemetry::counts() const {
  // Returning a copy keeps the lock short: the JSON is built and sent without holding up threads
  // that record.
  MutexLock lock(mu_);
  return counts_;
}

Telemetry& telemetry() {
  // Detached threads may still record while the process exits, so no static destructor may take
  // this object away.
  static Telemetry* state = new Telemetry(utc_now());  // never destroyed
  return *state;
}

void record_delivery(NotificationKind kind, DeliveryOutcome outcome, uint64_t n) {
  telemetry().record(kind, outcome, n);
}

models::Json liveness_data(const Telemetry& telemetry, bool output_only) {
  models::Json counts = models::Json::object();
  for (const auto& [name, c] : telemetry.counts()) {
    // An unset dismissed count becomes JSON null, which keeps "not known" apart from zero.
    counts[name] = {{"dismissed", c.dismissed ? models::Json(*c.dismissed) : models::Json()},
                    {"forwarded", c.forwarded},
                    {"shown", c.shown}};
  }
  return {{"counts", std::move(counts)},
          {"enabled", true},
          {"output_only", output_only},
          {"schema_version", 1},
          {"session_started", models::time_z(telemetry.session_started())}};
}

void liveness_heartbeat_loop(ShutdownChannel& shutdown, std::string bucket_id,
                             const client::NotifyClient& client, bool output_only,
                             ServiceLease* lease) {
  auto refreshed = std::chrono::steady_clock::now();
  for (;;) {
    if (shutdown.try_receive() || shutdown.closed()) return;
    if (const auto now = std::chrono::steady_clock::now();
        lease != nullptr && now - refreshed >= kLeaseRefreshInterval) {
      // Set before the write, so a failed refresh waits a full interval instead of being tried
      // again in the next cycle.
      refreshed = now;
      auto written = lease->update([](CapabilityLease& l) { l.heartbeat.last = utc_now(); });
      if (!written)
        log::warn(kNotifyTarget, "Failed to refresh lease heartbeat: {}", written.error());
    }
    models::Event event;
    event.timestamp = utc_now();
    event.data = liveness_data(telemetry(), output_only);
    // The heartbeat is sent only if this call succeeded; an error from either ends in the one
    // warning below.
    auto sent = client.create_bucket(bucket_id, kStatusBucketType);
    if (sent) sent = client.heartbeat(bucket_id, event, kLivenessPulsetime);
    if (!sent) {
      log::warn(kTelemetryTarget, "Failed to send liveness heartbeat: {}",
                client::error_text(sent.error()));
    }
    // The pause doubles as the shutdown wait, so a signal ends the loop at once and not after the
    // full period.
    if (shutdown.receive_for(kLivenessPeriod).status != ReceiveStatus::kTimeout) return;
  }
}

}  // namespace qx::notify
