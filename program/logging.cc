/*
 * Formats log records as text lines for standard output and a log file, and sends fatal stops and
 * uncaught exceptions to the same outputs. setup_logging works out the folder, file name and
 * threshold first, then installs the outputs under a lock, and last registers the fatal hook and
 * the terminate handler. The outputs belong to one process-wide cell and the hook keeps a raw
 * pointer to them, so the hook has to be removed before they are destroyed.
 */
#include "program/logging.h"

#include <fmt/format.h>

#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "models/json/utf8.h"
#include "platform/local_zone.h"
#include "platform/log_output.h"
#include "platform/mutex.h"
#include "platform/private_files.h"
#include "program/fatal.h"
#include "program/log_dir.h"
#include "program/profile.h"

namespace qx::program {
namespace {

using log::Level;

// A non-null outputs means that logging is installed. setup_logging holds mu from that test to the
// end of the installation, so two concurrent calls cannot both install.
struct Installed {
  Mutex mu;
  std::unique_ptr<log::Outputs> outputs QX_GUARDED_BY(mu);
};
Installed& installed() {
  static auto* i = new Installed();  // never destroyed: records may come during exit
  return *i;
}

std::string_view colour_code(Level l) {
  switch (l) {
    case Level::kError:
      return "31";
    case Level::kWarn:
      return "33";
    case Level::kInfo:
      return "32";
    default:
      return "37";
  }
}

// An unset, non-UTF-8 or unknown value gives nothing, and choose_level then goes by its arguments.
// "WARN" is lowered first and so matches "warn".
std::optional<Level> level_from_env() {
  const char* value = getenv("LOG_LEVEL");
  if (value == nullptr || !models::json::is_valid_utf8(value)) return std::nullopt;
  std::string lower(value);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "error") return Level::kError;
  if (lower == "warn") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

// Rethrowing is how the handler gets at the exception's text. The initial text stays when no
// exception is current or when it does not derive from std::exception.
[[noreturn]] void on_terminate() {
  std::string what = "Box<Any>";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  fatal_stop(what);
}

}  // namespace

bool is_framework_target(std::string_view target) {
  // Requiring "::" after the root keeps similar names out: "qx_http::router" belongs to the
  // framework, "qx_http_client" does not.
  return target == kWebFrameworkTarget ||
         (target.starts_with(kWebFrameworkTarget) &&
          target.substr(kWebFrameworkTarget.size()).starts_with("::"));
}

Level choose_level(std::string_view profile, bool verbose) {
  if (auto from_env = level_from_env()) return *from_env;
  return verbose || profile == kTestingProfile ? Level::kDebug : Level::kInfo;
}

std::string format_record_line(const log::Record& record,
                               std::chrono::system_clock::time_point when, bool colour) {
  std::string time = platform::format_local_time(when, "%Y-%m-%d %H:%M:%S");
  std::string_view name = log::level_name(record.level);
  if (colour) {
    return fmt::format("[{}][\x1b[{}m{}\x1b[0m][{}]: {}\n", time, colour_code(record.level), name,
                       record.target, record.message);
  }
  return fmt::format("[{}][{}][{}]: {}\n", time, name, record.target, record.message);
}

std::string log_file_name(std::string_view program, bool legacy_testing_names,
                          std::chrono::system_clock::time_point start) {
  return fmt::format("{}{}{}.log", program, legacy_testing_names ? "-testing" : "",
                     platform::format_local_time(start, "_%Y-%m-%dT%H-%M-%S%z"));
}

Result<std::filesystem::path, LoggingError> setup_logging(std::string_view program_name,
                                                          std::string_view profile, bool verbose) {
  // The folder follows the stored process profile, so set_profile has to run before this; the
  // profile argument affects the file name and the level.
  auto dir = log_dir_path(get_profile(), program_name);
  if (!dir) return Err(LoggingError{"Unable to get log dir to store logs in"});
  if (auto made = platform::create_private_directories(*dir); !made) {
    return Err(LoggingError{"Unable to create folder for logs: " + made.error().message()});
  }
  std::filesystem::path file =
      *dir / log_file_name(program_name, uses_legacy_testing_names(profile),
                           std::chrono::system_clock::now());
  Level chosen = choose_level(profile, verbose);
  // At error, warn and info the framework's records pass from warn on, so the facade lets
  // warnings through even when the common threshold is error.
  bool hold_framework = chosen >= Level::kInfo;
  // With LOG_LEVEL=error this gives kWarn: a framework warning passes both the facade and the
  // filter below, while a warning of another target passes the facade and is dropped by the
  // filter. With debug or trace both use the chosen level unchanged.
  Level facade_level = hold_framework ? std::min(chosen, Level::kWarn) : chosen;

  auto& state = installed();
  MutexLock lock(state.mu);
  if (state.outputs) return Err(LoggingError{"a logger is already installed"});
  log::OutputOptions options;
  options.console = log::ConsoleStream::kStdout;
  options.file = file;
  options.format = format_record_line;
  options.filter = [chosen, hold_framework](const log::Record& r) {
    if (hold_framework && is_framework_target(r.target)) return r.level >= Level::kWarn;
    return r.level >= chosen;
  };
  auto outputs = log::Outputs::install(std::move(options));
  if (!outputs) return Err(LoggingError{outputs.error()});
  state.outputs = std::move(*outputs);
  log::set_level(facade_level);
  log::Outputs* raw = state.outputs.get();
  // The hook writes through the raw pointer without taking state.mu, so a stop on a thread that
  // already holds that lock does not wait for itself. The flush matters because fatal_stop leaves
  // through _Exit, which runs no destructors.
  set_fatal_hook([raw](std::string_view text) {
    raw->write(log::Record{Level::kError, "panic", std::string(text)});
    raw->flush();
  });
  std::set_terminate(on_terminate);
  return file;
}

void detail::shutdown_logging_for_tests() {
  // fatal_stop runs the hook under the same mutex that set_fatal_hook takes, so once this returns
  // no hook is still using the outputs and they can be destroyed. Later stops go to standard
  // error.
  set_fatal_hook({});
  auto& state = installed();
  MutexLock lock(state.mu);
  state.outputs.reset();
  log::set_level(Level::kInfo);
}

}  // namespace qx::program
