/*
 * Checks choose_port against a table: an explicit port wins, otherwise the Cli's testing flag or a
 * check-in command whose second field is true selects 5666, and 5600 is left for the rest.
 */
#include "notify/run.h"

#include <gtest/gtest.h>

#include <optional>

namespace qx::notify {
namespace {

TEST(ChoosePort, PortOptionThenTestingProfileThenDefault) {
  using Kind = NotifyCommand::Kind;
  struct Case {
    std::optional<uint16_t> port;
    bool testing;
    std::optional<NotifyCommand> command;
    uint16_t want;
  };
  // The last row pairs a port with such a check-in, so it fails if the command is consulted first.
  const Case cases[] = {
      {7000, true, std::nullopt, 7000},
      {std::nullopt, true, std::nullopt, 5666},
      {std::nullopt, false, NotifyCommand{Kind::kCheckin, true}, 5666},
      {std::nullopt, false, NotifyCommand{Kind::kCheckinDetailed, true}, 5666},
      {std::nullopt, false, NotifyCommand{Kind::kStart, false}, 5600},
      {std::nullopt, false, std::nullopt, 5600},
      {7000, false, NotifyCommand{Kind::kCheckin, true}, 7000},
  };
  for (const auto& c : cases) {
    Cli cli;
    cli.port = c.port;
    cli.testing = c.testing;
    cli.command = c.command;
    EXPECT_EQ(choose_port(cli), c.want);
  }
}

}  // namespace
}  // namespace qx::notify
