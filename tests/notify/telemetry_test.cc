/*
 * Records two deliveries and checks the liveness data built from them: the counts per kind, the
 * two flags, the schema version and the session start taken from the constructor.
 */
#include "notify/telemetry.h"

#include <gtest/gtest.h>

namespace qx::notify {
namespace {

TEST(Telemetry, EachDeliveryRaisesOneCounterAndTheDataHasEveryKind) {
  Telemetry t(models::Instant::from_unix_nanos(1'700'000'000'000'000'000));
  t.record(NotificationKind::kExternal, DeliveryOutcome::kShown, 1);
  t.record(NotificationKind::kCheckin, DeliveryOutcome::kForwarded, 2);
  const models::Json data = liveness_data(t, /*output_only=*/true);
  // Kinds without a delivery are still listed, with zeros. The dismissed field is null and not 0,
  // even for the kinds that had deliveries.
  const models::Json zero = {{"dismissed", nullptr}, {"forwarded", 0}, {"shown", 0}};
  EXPECT_EQ(data["counts"],
            (models::Json{{"checkin", {{"dismissed", nullptr}, {"forwarded", 2}, {"shown", 0}}},
                          {"external", {{"dismissed", nullptr}, {"forwarded", 0}, {"shown", 1}}},
                          {"new_day", zero},
                          {"productivity_score", zero},
                          {"server_status", zero},
                          {"threshold", zero}}));
  EXPECT_EQ(data["enabled"], true);
  EXPECT_EQ(data["output_only"], true);
  EXPECT_EQ(data["schema_version"], 1);
  EXPECT_EQ(data["session_started"], "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace qx::notify
