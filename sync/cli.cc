/*
 * Turns the argument list into Opts, or into the exit answer for help, version and usage errors,
 * and holds the text rules for lists, dates, profiles and hosts. parse_command_line binds options
 * to local strings, lets CLI11 parse once, then copies a text into its optional field only if the
 * option was counted, which keeps "not given" apart from "given but empty". PassTexts does the
 * same for the options that two subcommands share. Validators run during the parse, so the
 * conversions after it work on texts already accepted.
 */
#include "sync/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>

#include "platform/ip_address.h"
#include "program/cli_options.h"

namespace qx::sync {
namespace {

constexpr const char* kProfileHelp =
    "Profile name (e.g. \"default\", \"testing\", \"research\"); selects the profile's folders, "
    "files and default port. `--testing` is an alias for `--profile testing`. QX_PROFILE is read "
    "too, which qx-qt exports for the modules it spawns";
constexpr const char* kSyncLongHelp =
    "Sync subcommand\n\nSyncs data between local qx-server and sync directory. First pulls remote "
    "buckets from the sync directory to the local qx-server. Then pushes local buckets from the "
    "qx-server to the local sync directory.";
constexpr const char* kStatusLongHelp =
    "Doctor: classify every entry in the sync folder and say why pull is empty.\n\n3-level peers "
    "come from the same `RemoteDb` walker `pull_all` uses; 2-level leftovers and unrecognised "
    "entries sit on top of that list. Also prints the last persisted `SyncReport` (what the "
    "previous pass did). Does not create staging files.";
constexpr const char* kDedupeLongHelp =
    "One-off clean-up: collapse exact-duplicate events in `-synced-from-` buckets, which older "
    "pull passes accumulated by re-importing the resume-boundary event on every run.\n\n"
    "Only ever touches buckets carrying the `-synced-from-` marker; a host's own first-hand "
    "buckets are never candidates. Duplicates are exact matches on (timestamp, duration, data); "
    "the lowest-id (first imported) copy of each group is kept.\n\n"
    "`-synced-from-` is a naming convention, not a bucket type reserved at bucket creation, so "
    "deleting from every matching bucket unattended is refused: without `--dry-run`, `--bucket` "
    "is required, naming buckets you reviewed.\n\n"
    "Note: each duplicate is removed with an individual HTTP call, so cleaning up tens of "
    "thousands of duplicates can take a long time.";

// CLI11 takes an empty string from a validator as success and other text as the error message. The
// date is parsed here only to test it; PassTexts::take parses it again for the value.
const CLI::Validator& date_value() {
  static const CLI::Validator v(
      [](const std::string& value) -> std::string {
        return parse_start_date(value) ? "" : "input contains invalid characters";
      },
      "YYYY-MM-DD", "date");
  return v;
}

// Matches the three words exactly, in lower case. PassTexts::take relies on this when it picks the
// enum value, so a new mode has to be added in both places.
const CLI::Validator& mode_value() {
  static const CLI::Validator v(
      [](const std::string& value) -> std::string {
        if (value == "push" || value == "pull" || value == "both") return "";
        return fmt::format("invalid value '{}'\n  [possible values: push, pull, both]", value);
      },
      "push|pull|both", "mode");
  return v;
}

using program::flag;
using program::value_option;

// The raw texts of the pass options of one subcommand.
struct PassTexts {
  // The parser writes into these strings through references, so the object must stay where it is
  // from declare until the parse is over; a copy would not receive the values.
  std::string start_date, buckets, mode, sync_db;
  // The App owns the options these point to, so take must run while the App is still alive.
  CLI::Option *o_start = nullptr, *o_buckets = nullptr, *o_mode = nullptr, *o_db = nullptr;

  // The daemon flag changes only the help text of --mode; both subcommands parse the same options
  // in the same way.
  void declare(CLI::App& sub, bool daemon) {
    o_start = value_option(
        sub, "--start-date", "START_DATE", start_date,
        "Date to start syncing from. If not specified, start from beginning. Format: YYYY-MM-DD");
    o_start->check(date_value());
    o_buckets = value_option(sub, "--buckets", "BUCKETS", buckets,
                             "Specify buckets to sync using a comma-separated list. By default, "
                             "all buckets are synced");
    o_mode = value_option(
        sub, "--mode", "MODE", mode,
        daemon ? "Sync mode: push, pull or both. If not given, follows qx-sync's own "
                 "config.toml: push-only unless `pull = true` is set there"
               : "Sync mode: push, pull or both. Defaults to both; implies advanced sync mode, "
                 "since the simple host-based sync mode always does both");
    o_mode->check(mode_value());
    o_db = value_option(sub, "--sync-db", "SYNC_DB", sync_db,
                        "Full path to sync db file Useful for syncing buckets from a specific db "
                        "file in the sync directory. Must be a valid absolute path to a file in "
                        "the sync directory");
  }

  // Needs declare and a finished parse before it, as the option pointers are null until then.
  // Options that were not given stay without a value, while --buckets with an empty text gives an
  // empty list.
  PassOptions take() const {
    PassOptions p;
    if (o_start->count()) p.start_date = parse_start_date(start_date);
    if (o_buckets->count()) p.buckets = parse_comma_list(buckets);
    if (o_mode->count()) {
      // The validator let through only push, pull and both, so the last branch can mean both
      // without a test.
      p.mode = mode == "push"   ? SyncMode::kPush
               : mode == "pull" ? SyncMode::kPull
                                : SyncMode::kBoth;
    }
    if (o_db->count()) p.sync_db = sync_db;
    return p;
  }
};

// The white space characters of Unicode (White_Space=yes), in UTF-8.
constexpr std::string_view kSpaces[] = {" ",
                                        "\t",
                                        "\n",
                                        "\v",
                                        "\f",
                                        "\r",
                                        "\xC2\x85",
                                        "\xC2\xA0",
                                        "\xE1\x9A\x80",
                                        "\xE2\x80\x80",
                                        "\xE2\x80\x81",
                                        "\xE2\x80\x82",
                                        "\xE2\x80\x83",
                                        "\xE2\x80\x84",
                                        "\xE2\x80\x85",
                                        "\xE2\x80\x86",
                                        "\xE2\x80\x87",
                                        "\xE2\x80\x88",
                                        "\xE2\x80\x89",
                                        "\xE2\x80\x8A",
                                        "\xE2\x80\xA8",
                                        "\xE2\x80\xA9",
                                        "\xE2\x80\xAF",
                                        "\xE2\x81\x9F",
                                        "\xE3\x80\x80"};

// Repeats the whole table until a round cuts nothing, because one cut can expose a character that
// stands earlier in the table. For a tab, a space and x, the first round tries the space before
// the tab and cuts only the tab; the second cuts the space; the third changes nothing. Table
// entries are whole UTF-8 characters, so in valid UTF-8 a cut cannot split a neighbour.
std::string_view trim(std::string_view s) {
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        cut = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        cut = true;
      }
    }
  }
  return s;
}

}  // namespace

// Blank pieces are dropped, while order and duplicates are kept: " a, ,b,a" gives a, b, a.
std::vector<std::string> parse_comma_list(std::string_view value) {
  std::vector<std::string> out;
  if (trim(value).empty()) return out;
  size_t start = 0;
  // The end position itself is allowed, so a text ending in a comma yields one last empty piece,
  // which is dropped. For "a,b" the start goes 0, 2, 4, and 4 is past the size of 3, which ends
  // the loop.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = trim(value.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Splits at the first two hyphens, checks the three numbers as a calendar date and converts the
// day count since 1970 to seconds: 1970-01-02 is day 1, so 86400.
std::optional<models::Instant> parse_start_date(std::string_view value) {
  // Year, month and day as digits between two hyphens.
  auto number = [](std::string_view s, int64_t& out) {
    // Six characters cap the year at 999999, which keeps the seconds computed below far inside 64
    // bits.
    if (s.empty() || s.size() > 6) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The number must use up its whole piece. A third hyphen lands in the day piece, where parsing
    // stops early, so "2024-01-02-3" is refused.
    return ec == std::errc() && p == s.data() + s.size();
  };
  size_t a = value.find('-');
  // Without a first hyphen the second search is left out, since npos + 1 would wrap to 0 and
  // search from the beginning. The one test below then covers both missing hyphens.
  size_t b = a == std::string_view::npos ? a : value.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  int64_t y, m, d;
  if (!number(value.substr(0, a), y) || !number(value.substr(a + 1, b - a - 1), m) ||
      !number(value.substr(b + 1), d)) {
    return std::nullopt;
  }
  // Month and day are bounded before they are narrowed to int for the calendar check.
  if (m > 12 || d > 31 || !models::is_valid_date(y, static_cast<int>(m), static_cast<int>(d))) {
    return std::nullopt;
  }
  return models::Instant::from_unix(
      models::days_from_civil(y, static_cast<int>(m), static_cast<int>(d)) * 86400, 0);
}

// An empty text counts as not given, so a QX_PROFILE that is set but empty falls through to the
// next rule.
std::string resolve_profile(const std::optional<std::string>& profile, bool testing,
                            const std::optional<std::string>& env_profile) {
  if (profile && !profile->empty()) return *profile;
  if (env_profile && !env_profile->empty()) return *env_profile;
  return testing ? "testing" : "default";
}

// Judges the text alone and looks up no names, so another name for this machine is not local. The
// length test spares other hosts the lower-case copy, and the ASCII folding does not depend on the
// locale.
bool is_localhost(std::string_view host) {
  if (host.size() == 9) {
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "localhost") return true;
  }
  auto ip = platform::IpAddress::parse(host);
  if (!ip) return false;
  if (ip->family == platform::IpAddress::Family::kV4) return ip->bytes[0] == 127;
  platform::IpAddress loopback;
  loopback.family = platform::IpAddress::Family::kV6;
  loopback.bytes[15] = 1;
  return *ip == loopback;
}

// In a URL the colons of a bare IPv6 address would be confused with the one before the port, so
// ::1 becomes [::1]. Names and IPv4 addresses pass unchanged.
std::string bracket_ipv6_host(std::string_view host) {
  auto ip = platform::IpAddress::parse(host);
  if (ip && ip->family == platform::IpAddress::Family::kV6) return fmt::format("[{}]", host);
  return std::string(host);
}

// Declares the options, parses, then converts, in that order. The strings and command structs
// bound to options are locals of this function and have to outlive the parse.
std::variant<Opts, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  Opts opts;
  std::string port, config, profile, sync_dir;
  CLI::App app("", std::string(kProgramName));
  program::help_and_version_flags(app, kProgramName, kProgramVersion);
  // At most one subcommand is accepted. With none, opts.command stays empty, which the caller
  // takes as the daemon.
  app.require_subcommand(0, 1);
  value_option(app, "--host", "HOST", opts.host, "Host of instance to connect to");
  CLI::Option* o_port = value_option(app, "--port", "PORT", port, "Port of instance to connect to");
  // Runs during the parse, so 65536 is a usage error; without it the cast to uint16_t below would
  // turn that number into 0.
  o_port->check(CLI::Range(0, 65535));
  CLI::Option* o_config =
      value_option(app, "-c,--config", "CONFIG", config, "Path to the local qx-server config file");
  CLI::Option* o_profile = value_option(app, "--profile", "PROFILE", profile, kProfileHelp);
  flag(app, "--testing", opts.testing,
       "Convenience option for using the default testing host and port. Alias for `--profile "
       "testing`");
  CLI::Option* o_sync_dir = value_option(
      app, "--sync-dir", "SYNC_DIR", sync_dir,
      "Full path to sync directory. If not specified, use QX_SYNC_DIR env var, or default to "
      "~/QuorvixSync");
  flag(app, "--verbose", opts.verbose, "Enable debug logging");

  CLI::App* daemon = app.add_subcommand(
      "daemon", "Daemon subcommand Starts qx-sync as a daemon, which will sync every 5 minutes");
  PassTexts daemon_pass;
  daemon_pass.declare(*daemon, true);

  CLI::App* sync = app.add_subcommand("sync", kSyncLongHelp);
  // This --host belongs to the subcommand and is separate from the global one. In "qx-sync --host
  // a sync --host b,c", a is the server to connect to, and b and c are the hosts to pull from.
  std::string hosts;
  CLI::Option* o_hosts = value_option(*sync, "--host", "HOST", hosts,
                                      "Host(s) to pull from, comma separated. Will pull from all "
                                      "hosts if not specified");
  PassTexts sync_pass;
  sync_pass.declare(*sync, false);

  CLI::App* list = app.add_subcommand("list", "List buckets and their sync status");

  CLI::App* status = app.add_subcommand("status", kStatusLongHelp);
  StatusCommand status_cmd;
  flag(*status, "--clean-legacy", status_cmd.clean_legacy,
       "After the report, delete re-exported `-synced-from-` buckets from this device's own "
       "staging dbs (older leftovers that every reader already ignores). Peers' files are never "
       "touched. The deletion replicates to every device sharing the sync folder");
  flag(*status, "--dry-run", status_cmd.dry_run,
       "With --clean-legacy: list what would be pruned, change nothing");

  CLI::App* dedupe = app.add_subcommand("dedupe", kDedupeLongHelp);
  std::string dedupe_buckets;
  DedupeCommand dedupe_cmd;
  CLI::Option* o_bucket = value_option(
      *dedupe, "--bucket", "BUCKET", dedupe_buckets,
      "Restrict to specific bucket id(s), comma separated. Every `-synced-from-` bucket is "
      "checked with `--dry-run`; deleting requires naming buckets here explicitly");
  flag(*dedupe, "--dry-run", dedupe_cmd.dry_run,
       "Report duplicate counts without deleting anything");

  // The pointers refer to the strings in args, which stay unchanged through the parse. The first
  // one is taken as the program's name, not as an argument.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help and version requests through exceptions of this family too, so they leave
    // here along with usage errors.
    return program::parse_exit(app, e);
  }
  if (o_port->count()) opts.port = static_cast<uint16_t>(std::stoul(port));
  if (o_config->count()) opts.config = config;
  if (o_profile->count()) opts.profile = profile;
  if (o_sync_dir->count()) opts.sync_dir = sync_dir;
  // Only the subcommand that was parsed is converted; the strings bound to the others stay unused.
  if (daemon->parsed()) {
    opts.command = DaemonCommand{daemon_pass.take()};
  } else if (sync->parsed()) {
    SyncCommand s{std::nullopt, sync_pass.take()};
    if (o_hosts->count()) s.host = parse_comma_list(hosts);
    opts.command = std::move(s);
  } else if (list->parsed()) {
    opts.command = ListCommand{};
  } else if (status->parsed()) {
    opts.command = status_cmd;
  } else if (dedupe->parsed()) {
    // The help text's rule that deleting requires --bucket is not applied here: the list and the
    // dry-run flag are passed on as given, and a missing --bucket stays distinct from an empty
    // one.
    if (o_bucket->count()) dedupe_cmd.bucket = parse_comma_list(dedupe_buckets);
    opts.command = std::move(dedupe_cmd);
  }
  return opts;
}

}  // namespace qx::sync
