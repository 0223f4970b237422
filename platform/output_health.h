// OutputHealth: what the log outputs (platform/log_output.h) remember of one output that can
// fail, such as a log file on a full disk. While the output works every record is handed to it;
// once it fails its records are skipped and it is tried again once per retry interval, so a
// failing output costs one failed write a second, not one per record. The failure is reported
// at once and then at most once per report interval while it lasts; its return is reported once.
// The reports are lines for standard error. Not thread-safe: the owner serialises its calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx::log {

class OutputHealth {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRetryEvery{1};
  static constexpr std::chrono::seconds kReportEvery{60};

  // Whether the next record goes to the output at `now`; a record it is not given counts as
  // skipped.
  bool should_try(Clock::time_point now);
  // The output took the record. The line that says it works again (with the number of records
  // it missed) when it had failed, else nothing.
  std::optional<std::string> worked();
  // The output refused the record with `reason`. The line that says so, at the first failure
  // and then at most once per kReportEvery, else nothing. `name` names the output ("the log
  // file /x.log").
  std::optional<std::string> failed(Clock::time_point now, std::string_view name,
                                    std::string_view reason);

  bool failing() const { return failing_; }

 private:
  bool failing_ = false;
  Clock::time_point next_try_{};
  Clock::time_point last_report_{};
  uint64_t missed_ = 0;  // records the output did not take since it began to fail
  std::string name_;     // of the failing output, for the line of its return
};

}  // namespace qx::log
