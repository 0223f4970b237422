// Opts: the sync program's command line (global options, then one of five subcommands; none
// means the daemon), parsed with CLI11, and the small value rules of its start-up: the
// profile choice, local hosts, IPv6 hosts in URLs. Help and version answer status 0, a usage
// error the parser's text on standard error and status 2. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/instant.h"
#include "program/parse_exit.h"
#include "sync/report.h"

namespace qx::sync {

inline constexpr std::string_view kProgramName = "qx-sync";
inline constexpr std::string_view kProgramVersion = "0.1";
inline constexpr std::string_view kFrontTarget = "qx_sync";

// The options shared by `daemon` and `sync`.
struct PassOptions {
  std::optional<models::Instant> start_date;  // midnight UTC of the given date
  std::optional<std::vector<std::string>> buckets;
  std::optional<SyncMode> mode;
  std::optional<std::string> sync_db;
  friend bool operator==(const PassOptions&, const PassOptions&) = default;
};

struct DaemonCommand {
  PassOptions pass;
  friend bool operator==(const DaemonCommand&, const DaemonCommand&) = default;
};
struct SyncCommand {
  std::optional<std::vector<std::string>> host;
  PassOptions pass;
  friend bool operator==(const SyncCommand&, const SyncCommand&) = default;
};
struct ListCommand {
  friend bool operator==(const ListCommand&, const ListCommand&) = default;
};
struct StatusCommand {
  bool clean_legacy = false;
  bool dry_run = false;
  friend bool operator==(const StatusCommand&, const StatusCommand&) = default;
};
struct DedupeCommand {
  std::optional<std::vector<std::string>> bucket;
  bool dry_run = false;
  friend bool operator==(const DedupeCommand&, const DedupeCommand&) = default;
};
using Subcommand =
    std::variant<DaemonCommand, SyncCommand, ListCommand, StatusCommand, DedupeCommand>;

struct Opts {
  std::string host = "127.0.0.1";
  std::optional<uint16_t> port;
  std::optional<std::string> config;
  std::optional<std::string> profile;
  bool testing = false;
  std::optional<std::string> sync_dir;
  bool verbose = false;
  std::optional<Subcommand> command;  // none: the daemon with no options
  friend bool operator==(const Opts&, const Opts&) = default;
};

using program::ParseExit;

// Parses the arguments (args[0] the program's name).
std::variant<Opts, ParseExit> parse_command_line(const std::vector<std::string>& args);

// Empty (after trimming white space) gives an empty list; else the trimmed non-empty pieces
// between commas, in order.
std::vector<std::string> parse_comma_list(std::string_view value);
// "YYYY-MM-DD" as midnight UTC; nothing for any other text.
std::optional<models::Instant> parse_start_date(std::string_view value);

// --profile when not empty, else $QX_PROFILE when not empty, else "testing" with --testing,
// else "default".
std::string resolve_profile(const std::optional<std::string>& profile, bool testing,
                            const std::optional<std::string>& env_profile);

// "localhost" in any ASCII case, an IPv4 address 127.x.x.x, or ::1.
bool is_localhost(std::string_view host);
// "[host]" when the whole text is an IPv6 address, else the text unchanged.
std::string bracket_ipv6_host(std::string_view host);

}  // namespace qx::sync
