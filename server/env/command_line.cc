/*
 * Turns the argument list into an Opts, or into the text and status with which the process should
 * end. One Opts lives in parse_command_line: declare ties each option to one of its fields, the
 * arguments are rewritten where CLI11 would misread them, and the parse then fills the fields
 * through those ties. parse_command_line itself returns its outcome as a value, while
 * parse_command_line_or_exit is the wrapper that prints and ends the process. Conflicts between
 * options are not settled here; the start-up does that from the finished Opts.
 */
#include "server/env/command_line.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "models/json/utf8.h"
#include "program/cli_options.h"
#include "server/env/identity.h"

namespace qx::server::env {
namespace {

constexpr const char* kAbout =
    "Quorvix server: stores the events that watchers report and serves them through a REST API "
    "and a web user interface";

constexpr const char* kImportLegacyHelp =
    "Explicitly (re-)run the legacy (Python qx-server) database import, even if this datastore "
    "was already initialized. Use this when the automatic import did not run because "
    "qx-server-core had already started once before, or to pull in a legacy database with "
    "`--dbpath` set (which otherwise implies `--no-legacy-import`). Re-running is safe: "
    "already-imported events are skipped instead of duplicated";

// Built once on first use and shared by the options that need it. CLI11 takes an empty result as
// acceptance and any other text as the error message.
const CLI::Validator& utf8_value() {
  static const CLI::Validator v(
      [](const std::string& value) -> std::string {
        return models::json::is_valid_utf8(value) ? "" : "invalid UTF-8 was detected in the value";
      },
      "", "UTF-8");
  return v;
}

using program::flag;

// One value option (program::value_option), UTF-8 unless `any_bytes`.
template <class T>
CLI::Option* value_option(CLI::App& app, const char* names, const char* value_name, T& field,
                          const char* help, bool any_bytes = false) {
  CLI::Option* o = program::value_option(app, names, value_name, field, help);
  // The check sees the raw text before it is converted to the field's type. A rejected value
  // raises a CLI::ParseError, which parse_command_line catches like other usage errors.
  if (!any_bytes) o->check(utf8_value());
  return o;
}

// Nothing is stored here yet: the later parse writes into `o`, so it must stay alive and in place
// until app.parse has returned.
void declare(CLI::App& app, Opts& o) {
  program::help_and_version_flags(app, kProgramName, kProgramVersion);
  value_option(app, "--profile", "PROFILE", o.profile,
               "Named instance profile (e.g. \"default\", \"testing\", \"research\"). Drives the "
               "isolated directory root (and legacy testing-filename fallback). Defaults to "
               "$QX_PROFILE when set, else \"testing\" with --testing, else \"default\"");
  // Sets only its own field and leaves o.profile alone. With "--testing --profile research" both
  // are set, and resolve_profile picks "research" and adds a warning.
  flag(app, "--testing", o.testing, "Run in testing mode (alias for --profile testing)");
  flag(app, "--verbose", o.verbose, "Verbose output");
  value_option(app, "--host", "HOST", o.host, "Address to listen to");
  // Kept as text, so "--port abc" passes this parse and is refused later by parse_port in
  // run_server.
  value_option(app, "--port", "PORT", o.port, "Port to listen on");
  value_option(app, "--dbpath", "DBPATH", o.dbpath,
               "Path to database override Also implies --no-legacy-import if no db found");
  value_option(app, "-c,--config", "CONFIG", o.config, "Path to config file override",
               /*any_bytes=*/true);
  value_option(app, "--webpath", "WEBPATH", o.webpath, "Path to webui override");
  value_option(app, "--custom-static", "CUSTOM_STATIC", o.custom_static,
               "Mapping of custom static paths to serve, in the format: "
               "watcher1=/path,watcher2=/path2");
  value_option(app, "--device-id", "DEVICE_ID", o.device_id, "Device ID override");
  // Giving this together with --import-legacy is no usage error; legacy_import_options then leaves
  // the import disabled.
  flag(app, "--no-legacy-import", o.no_legacy_import,
       "Don't import from qx-server-python if no qx-server-core db found");
  flag(app, "--import-legacy", o.import_legacy, kImportLegacyHelp);
  value_option(
      app, "--legacy-dbpath", "LEGACY_DBPATH", o.legacy_dbpath,
      "Override the path to the legacy qx-server (Python) database to import from. "
      "Defaults to the standard `<data-dir>/quorvix/quorvix/qx-server/peewee-sqlite.v2.db` "
      "location, <data-dir> being $XDG_DATA_HOME or ~/.local/share");
}

}  // namespace

std::variant<Opts, program::ParseExit> parse_command_line(const std::vector<std::string>& args) {
  Opts opts;
  CLI::App app(kAbout, std::string(kProgramName));
  declare(app, opts);
  // CLI11 reads "--name=" as a missing value; it is the empty value, as "--name ''" is.
  static const std::string kEmpty;
  std::vector<std::string> names;
  // The reserve is needed for correctness: argv keeps c_str() pointers into these strings, and a
  // reallocation would leave them dangling. Each argument adds at most one name, so args.size() is
  // enough.
  names.reserve(args.size());
  std::vector<const char*> argv;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Matches only when the sole '=' is the last character: "--host=" becomes "--host" and an
    // empty argument, while "--custom-static=a=" already carries a value and passes unchanged. The
    // length test asks for at least one character between "--" and '='.
    if (i > 0 && a.size() > 3 && a.starts_with("--") && a.ends_with('=') &&
        a.find('=') == a.size() - 1) {
      names.push_back(a.substr(0, a.size() - 1));
      argv.push_back(names.back().c_str());
      argv.push_back(kEmpty.c_str());
    } else {
      argv.push_back(a.c_str());
    }
  }
  try {
    // The count comes from argv, not args, because each split adds an entry: two arguments with
    // one "--host=" give three.
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for help and version requests too, so they leave by this path as well; the
    // partly filled opts is dropped.
    return program::parse_exit(app, e);
  }
  return opts;
}

Opts parse_command_line_or_exit(int argc, char** argv) {
  auto parsed = parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (auto* opts = std::get_if<Opts>(&parsed)) return std::move(*opts);
  const auto& exit = std::get<program::ParseExit>(parsed);
  std::cout << exit.out << std::flush;
  std::cerr << exit.err << std::flush;
  std::exit(exit.status);
}

}  // namespace qx::server::env
