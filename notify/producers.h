// The producers of notifications that the service starts: check-ins, the productivity score,
// the periodic workers, the threshold monitor and the local notify endpoint, on the process's
// clock, client and queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/instant.h"
#include "notify/alerts.h"
#include "notify/config.h"
#include "notify/endpoint.h"
#include "notify/queue.h"
#include "notify/workers.h"
#include "platform/result.h"

namespace qx::notify {

// One check-in summary of the local day that contains `reference` (today when absent).
Result<void, std::string> send_checkin(std::string_view title,
                                       std::optional<models::Instant> reference);
// The check-in lines of the day for the batched output-only form ("- {}: {}"); empty when
// there is nothing to report.
Result<std::string, std::string> checkin_lines(std::optional<models::Instant> reference);
// The checkin-detailed subcommand.
Result<void, std::string> send_detailed_checkin();

// Thread bodies.
void send_yesterday_productivity_score(bool enabled);

}  // namespace qx::notify
