// Console and file outputs of the logging facade (platform/log.h), written through spdlog sinks:
// one sink of the facade formats each record with the program's own line format and hands the
// line to a console sink (standard output or standard error) and, when given, a file sink that
// appends. Every record reaches each output as one whole line, flushed at once. Writing never
// throws and never waits on an output that fails: an output that refuses a record (a full disk)
// is reported on standard error and skipped until it works again (platform/output_health.h),
// while the other goes on. A program installs its outputs once at start and keeps them for the
// life of the process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/result.h"

namespace qx::log {

// The line of one record, its line feed included. `colour`: whether the output may carry ANSI
// colour codes (the console copy when the console is a terminal; never the file copy).
using LineFormat = std::function<std::string(
    const Record& record, std::chrono::system_clock::time_point when, bool colour)>;
// Whether a record that the facade's level passed is written (per-target thresholds).
using RecordFilter = std::function<bool(const Record& record)>;

enum class ConsoleStream { kStdout, kStderr };

struct OutputOptions {
  ConsoleStream console = ConsoleStream::kStderr;
  std::optional<std::filesystem::path> file;  // opened for appending, created when missing
  LineFormat format;
  RecordFilter filter;  // empty: every record
};

// True when the stream is a terminal (colour codes are then understood).
bool is_terminal(ConsoleStream stream);

// The installed outputs; destroying the object removes them from the facade.
class Outputs {
 public:
  // Installs the outputs as a sink of the facade. Fails (installing nothing) with the reason
  // when the file cannot be opened.
  static Result<std::unique_ptr<Outputs>, std::string> install(OutputOptions options);
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // Writes one record to the outputs directly, bypassing the facade's level and the retry
  // interval of a failing output (fatal stops). Waits a bounded time for a record under way on
  // another thread; when that one does not finish, or when called from inside a write on this
  // same thread, the line goes to standard error alone.
  void write(const Record& record);
  // Flushes both outputs, with the same bound; failures are passed over.
  void flush();

 private:
  struct Sinks;
  explicit Outputs(std::unique_ptr<Sinks> sinks);
  std::unique_ptr<Sinks> sinks_;
  int sink_id_ = 0;
};

}  // namespace qx::log
