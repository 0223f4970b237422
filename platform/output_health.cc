/*
 * Switches one output between working and failing, and hands its report lines back for the caller
 * to write. The caller asks should_try before a write, then tells the outcome through worked or
 * failed.
 */
#include "platform/output_health.h"

#include <fmt/format.h>

namespace qx::log {

bool OutputHealth::should_try(Clock::time_point now) {
  if (!failing_ || now >= next_try_) return true;
  ++missed_;
  return false;
}

std::optional<std::string> OutputHealth::worked() {
  if (!failing_) return std::nullopt;
  failing_ = false;
  std::string line =
      fmt::format("[log] {} works again; {} records were not written to it\n", name_, missed_);
  missed_ = 0;
  return line;
}

std::optional<std::string> OutputHealth::failed(Clock::time_point now, std::string_view name,
                                                std::string_view reason) {
  // The refused record counts too: one refusal and then 5 skips make worked report 6.
  ++missed_;
  next_try_ = now + kRetryEvery;
  if (!failing_) {
    failing_ = true;
    name_ = std::string(name);
    last_report_ = now;
    return fmt::format("[log] cannot write {} ({}); its records are skipped until it works again\n",
                       name, reason);
  }
  // After a report at 0 s, a failure at 59 s stays silent and one at 60 s is reported.
  if (now - last_report_ < kReportEvery) return std::nullopt;
  last_report_ = now;
  return fmt::format("[log] {} still fails ({}); {} records not written to it so far\n", name,
                     reason, missed_);
}

}  // namespace qx::log
