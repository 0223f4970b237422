/*
 * Binds the notifier's clock, server and sink interfaces to the process's real ones, and converts
 * between clock time, instants and local time. ProcessApi looks up QX_CLIENT and service_hostname
 * on each call and keeps no copy, so it may be obtained before they are set. The zone helpers
 * share one convention, that a null zone is UTC, which lets callers pass ServiceClock::zone() on
 * unchecked.
 */
#include "notify/service_env.h"

#include "notify/process_state.h"
#include "notify/queue.h"
#include "platform/local_zone.h"

namespace qx::notify {
namespace {

class SystemClock final : public ServiceClock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  const date::time_zone* zone() const override { return platform::local_zone(); }
};

class ProcessApi final : public ServerApi {
 public:
  bool ready() const override { return QX_CLIENT.get() != nullptr; }
  std::optional<std::string> hostname() const override {
    if (const std::string* h = service_hostname.get()) return *h;
    return std::nullopt;
  }
  Result<models::Json, std::string> get_setting(std::string_view key) const override {
    const client::NotifyClient* c = QX_CLIENT.get();
    if (c == nullptr) return Err(std::string("Client not initialized"));
    auto value = c->get_setting(key);
    if (!value) return Err(client::error_text(value.error()));
    return std::move(*value);
  }
  Result<std::vector<models::Json>, std::string> query(
      std::string_view text, const std::vector<client::Period>& periods) const override {
    const client::NotifyClient* c = QX_CLIENT.get();
    if (c == nullptr) return Err(std::string("Client not initialized"));
    auto value = c->query(text, periods);
    if (!value) return Err(client::error_text(value.error()));
    return std::move(*value);
  }
  bool reachable() const override {
    const client::NotifyClient* c = QX_CLIENT.get();
    return c != nullptr && c->get_info().has_value();
  }
};

}  // namespace

// Allocated once and never deleted, so the reference stays usable for detached threads while the
// process exits.
const ServiceClock& system_service_clock() {
  static const SystemClock* clock = new SystemClock;
  return *clock;
}

const ServerApi& process_server_api() {
  static const ProcessApi* api = new ProcessApi;
  return *api;
}

// Success from this sink can mean only that the message was queued; a later display error is
// logged by the worker and does not reach the producer.
NotifySink process_sink() { return queue_notification; }

models::Instant to_instant(SysTime t) {
  return models::Instant::from_unix_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

SysTime to_sys(models::Instant t) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(t.unix_seconds()) + std::chrono::nanoseconds(t.subsec_nanos())));
}

date::local_time<std::chrono::system_clock::duration> local_time_in(const date::time_zone* zone,
                                                                    SysTime t) {
  if (zone == nullptr) {
    return date::local_time<std::chrono::system_clock::duration>(t.time_since_epoch());
  }
  return zone->to_local(t);
}

// The zone is applied before the floor: 23:30 UTC at two hours ahead is 01:30 of the next date.
date::year_month_day local_date_in(const date::time_zone* zone, SysTime t) {
  return date::year_month_day(date::floor<date::days>(local_time_in(zone, t)));
}

SysTime from_local_in(const date::time_zone* zone,
                      date::local_time<std::chrono::system_clock::duration> local) {
  if (zone == nullptr) return SysTime(local.time_since_epoch());
  // Without the choice argument the library throws for such times. A 02:30 that occurs twice gives
  // its first occurrence; a skipped 02:30 gives the moment of the change.
  return zone->to_sys(local, date::choose::earliest);
}

}  // namespace qx::notify
