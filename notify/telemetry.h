// TELEMETRY, the delivery counters of this process (per kind: shown as a toast, forwarded as
// a JSON line), and the liveness heartbeat that sends them every 5 s into the status bucket.
// Process state: created on first use, on the heap and never destroyed; one mutex guards the
// counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "models/instant.h"
#include "models/json_value.h"
#include "notify/client/qx_client.h"
#include "notify/lease.h"
#include "notify/notification.h"
#include "notify/queue.h"
#include "platform/mutex.h"

namespace qx::notify {

struct NotificationCounts {
  uint64_t shown = 0;
  uint64_t forwarded = 0;
  std::optional<uint64_t> dismissed;  // nothing sets it
  friend bool operator==(const NotificationCounts&, const NotificationCounts&) = default;
};

enum class DeliveryOutcome { kShown, kForwarded };

class Telemetry {
 public:
  explicit Telemetry(models::Instant session_started);

  void record(NotificationKind kind, DeliveryOutcome outcome, uint64_t n);
  // A copy of every kind's counters, keyed by kind name.
  std::map<std::string, NotificationCounts> counts() const;
  models::Instant session_started() const { return session_started_; }

 private:
  const models::Instant session_started_;
  mutable Mutex mu_;
  std::map<std::string, NotificationCounts> counts_ QX_GUARDED_BY(mu_);  // the six kinds, always
};

// TELEMETRY: created at the first call, with the current time as its start.
Telemetry& telemetry();

// Adds n to the kind's counter of that outcome.
void record_delivery(NotificationKind kind, DeliveryOutcome outcome, uint64_t n);

inline constexpr std::string_view kStatusBucketType = "app.qx-notify.status";
inline constexpr std::chrono::seconds kLivenessPeriod{5};
inline constexpr double kLivenessPulsetime = 10.0;

// The heartbeat's data: counts (all six kinds), enabled, output_only, schema_version and
// session_started.
models::Json liveness_data(const Telemetry& telemetry, bool output_only);

// The liveness thread's body: at once and then every 5 s creates the status bucket and sends
// one heartbeat of the counters; a failure logs one warning (target qx_notify::telemetry) and
// the next cycle tries again. Every kLeaseRefreshInterval it also sets the heartbeat time of
// `lease` (when given; written just before the loop starts) to now and writes the file, a
// failure logging "Failed to refresh lease heartbeat: {}" (target qx_notify). This loop runs
// whatever the configuration, so the lease stays fresh while the service lives. Ends,
// silently, on a signal or a closed channel.
void liveness_heartbeat_loop(ShutdownChannel& shutdown, std::string bucket_id,
                             const client::QxClient& client, bool output_only, ServiceLease* lease);

}  // namespace qx::notify
