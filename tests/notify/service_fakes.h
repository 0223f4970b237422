// Fakes for the notifier's logic: a settable clock with a named zone, a server with canned
// answers that records what it is asked, and a sink that records notifications.
#pragma once

#include <date/tz.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "notify/service_env.h"

namespace qx::notify::testing {

// Time stands still until the test calls set or advance; a fresh clock reads the epoch. The mutex
// lets the test move time while another thread reads it.
class FakeClock final : public ServiceClock {
 public:
  // locate_zone throws on an unknown name. The zone it returns belongs to the tz database, so the
  // pointer is never freed here.
  explicit FakeClock(const char* zone = "UTC") : zone_(date::locate_zone(zone)) {}
  SysTime now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  const date::time_zone* zone() const override { return zone_; }
  void set(SysTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // Local wall time "YYYY-MM-DD HH:MM:SS" in the clock's zone (the earlier one when repeated).
  void set_local(const std::string& text) { set(local(text)); }
  SysTime local(const std::string& text) const {
    std::istringstream in(text);
    date::local_seconds t;
    in >> date::parse("%Y-%m-%d %H:%M:%S", t);
    // In Berlin 2026-10-25 02:30:00 happens twice; the earlier one, still on summer time, is 00:30
    // UTC.
    return zone_->to_sys(t, date::choose::earliest);
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  SysTime now_{};
  const date::time_zone* zone_;
};

class FakeApi final : public ServerApi {
 public:
  struct Query {
    std::string text;
    std::vector<client::Period> periods;
  };

  bool ready() const override { return ready_; }
  std::optional<std::string> hostname() const override { return hostname_; }
  Result<models::Json, std::string> get_setting(std::string_view key) const override {
    std::lock_guard lock(mu_);
    setting_requests_.emplace_back(key);
    // A stored setting is returned even while settings_fail_ is set; only keys without one fail,
    // or read as JSON null when it is clear.
    if (auto it = settings_.find(std::string(key)); it != settings_.end()) return it->second;
    if (settings_fail_) return Err(std::string("connection refused"));
    return models::Json(nullptr);
  }
  Result<std::vector<models::Json>, std::string> query(
      std::string_view text, const std::vector<client::Period>& periods) const override {
    std::lock_guard lock(mu_);
    // Recorded before the outcome is chosen, so failed queries count too and responder_ can be
    // handed this entry.
    queries_.push_back({std::string(text), periods});
    if (query_error_) return Err(*query_error_);
    // Runs with mu_ held: a responder that calls queries() or answer() on this fake would lock the
    // same mutex twice.
    if (responder_) return std::vector<models::Json>{responder_(queries_.back())};
    if (!answers_.empty()) {
      auto a = answers_.front();
      // The last answer stays in place, so the single one set by answer() serves repeatedly; A
      // then B would give A, B, B.
      if (answers_.size() > 1) answers_.pop_front();
      return std::vector<models::Json>{a};
    }
    // With nothing canned the query succeeds with no results, which callers see differently from
    // an error.
    return std::vector<models::Json>{};
  }
  bool reachable() const override { return reachable_; }

  // The answer of every later query (until the next call).
  void answer(models::Json result) {
    std::lock_guard lock(mu_);
    answers_ = {std::move(result)};
  }
  void set_setting(const std::string& key, models::Json value) {
    std::lock_guard lock(mu_);
    settings_[key] = std::move(value);
  }
  std::vector<Query> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  size_t setting_requests(std::string_view key) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& k : setting_requests_) n += k == key;
    return n;
  }

  // These switches are written without mu_, so set them before another thread uses the fake.
  bool ready_ = true;
  bool reachable_ = true;
  bool settings_fail_ = false;
  std::optional<std::string> hostname_ = "host";
  std::optional<std::string> query_error_;
  // When set, answers every query in place of the canned answers.
  std::function<models::Json(const Query&)> responder_;

 private:
  mutable std::mutex mu_;
  mutable std::deque<models::Json> answers_;
  std::map<std::string, models::Json> settings_;
  mutable std::vector<Query> queries_;
  mutable std::vector<std::string> setting_requests_;
};

struct Sent {
  NotificationKind kind;
  std::string title;
  std::string body;
  friend bool operator==(const Sent&, const Sent&) = default;
};

class RecordingSink {
 public:
  // The returned function holds a pointer to this object, which must outlive each copy of it.
  NotifySink sink() {
    return [this](NotificationKind kind, std::string_view title,
                  std::string_view body) -> Result<void, std::string> {
      std::lock_guard lock(mu_);
      // A refused notification is not recorded, so take() shows only accepted ones.
      if (refuse_) return Err(std::string("sending on a closed channel"));
      sent_.push_back({kind, std::string(title), std::string(body)});
      return {};
    };
  }
  std::vector<Sent> take() {
    std::lock_guard lock(mu_);
    // Empties the record, so each call returns just what arrived since the previous one.
    return std::exchange(sent_, {});
  }
  bool refuse_ = false;

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

}  // namespace qx::notify::testing
