#include "platform/log_output.h"

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/lock_within.h"
#include "platform/output_health.h"
#include "platform/private_files.h"

namespace qx::log {
namespace {

// The line is formatted before it reaches spdlog; its sinks only write it.
class LineAsIs final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.begin(), msg.payload.end());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineAsIs>(); }
};

// Straight to the error stream's descriptor: no lock, nothing that can throw.
void to_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

spdlog::level::level_enum spdlog_level(Level l) {
  switch (l) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kOff:
      break;
  }
  return spdlog::level::off;
}

}  // namespace

struct Outputs::Sinks {
  using Clock = OutputHealth::Clock;

  OutputOptions options;
  bool console_colour = false;
  std::shared_ptr<spdlog::sinks::sink> console;
  std::shared_ptr<spdlog::sinks::sink> file;  // null without a file
  // One record at a time through both outputs. A fatal stop waits for it a bounded time only.
  std::mutex mu;
  std::atomic<std::thread::id> owner{};  // the thread that holds mu, for re-entry
  OutputHealth console_health;           // Guarded by mu
  OutputHealth file_health;              // Guarded by mu

  // The facade's record: waits for the lock like any other writer.
  void write(const Record& record) {
    std::unique_lock lock(mu);
    Holding holding(owner);
    write_held(record, /*force=*/false);
  }

  // A fatal stop's record: tried on every output, whatever their state.
  void write_bounded(const Record& record) {
    std::unique_lock lock(mu, std::defer_lock);
    if (owner.load(std::memory_order_relaxed) == std::this_thread::get_id() ||
        !platform::lock_within(lock, kWaitAtFatalStop)) {
      to_stderr(plain_line(record));
      return;
    }
    Holding holding(owner);
    write_held(record, /*force=*/true);
  }

  void flush_bounded() {
    std::unique_lock lock(mu, std::defer_lock);
    if (owner.load(std::memory_order_relaxed) == std::this_thread::get_id() ||
        !platform::lock_within(lock, kWaitAtFatalStop)) {
      return;
    }
    Holding holding(owner);
    for (spdlog::sinks::sink* sink : {console.get(), file.get()}) {
      if (sink == nullptr) continue;
      try {
        sink->flush();
      } catch (...) {  // NOLINT(bugprone-empty-catch): a failing output was reported already
      }
    }
  }

 private:
  // How long a fatal stop waits for the record that another thread is writing.
  static constexpr std::chrono::seconds kWaitAtFatalStop{2};

  // Marks the calling thread as the holder of mu while it lives.
  struct Holding {
    explicit Holding(std::atomic<std::thread::id>& o) : owner(o) {
      owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Holding() { owner.store(std::thread::id{}, std::memory_order_relaxed); }
    std::atomic<std::thread::id>& owner;
  };

  void write_held(const Record& record, bool force) {
    auto now = std::chrono::system_clock::now();
    put(*console, console_health, record, now, console_colour, force);
    if (file) put(*file, file_health, record, now, false, force);
  }

  std::string name_of(const OutputHealth& health) const {
    if (&health == &console_health) return "the console";
    return "the log file " + options.file->string();
  }

  // One record through one output. Whatever the output throws (spdlog throws on a failed write
  // or flush of its file) stays here.
  void put(spdlog::sinks::sink& sink, OutputHealth& health, const Record& record,
           std::chrono::system_clock::time_point now, bool colour, bool force) {
    const Clock::time_point at = Clock::now();
    if (!force && !health.should_try(at)) return;
    std::optional<std::string> report;
    try {
      std::string line = options.format(record, now, colour);
      spdlog::details::log_msg msg(now, spdlog::source_loc{}, record.target,
                                   spdlog_level(record.level), line);
      sink.log(msg);
      sink.flush();
      report = health.worked();
    } catch (const std::exception& e) {
      report = health.failed(at, name_of(health), e.what());
    } catch (...) {
      report = health.failed(at, name_of(health), "unknown failure");
    }
    if (report) to_stderr(*report);
  }

  // The record without the program's format, for the paths that cannot use the outputs.
  static std::string plain_line(const Record& record) {
    std::string line;
    try {
      line = fmt::format("[{}][{}]: {}\n", level_name(record.level), record.target, record.message);
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; nothing is written
    }
    return line;
  }
};

bool is_terminal(ConsoleStream stream) {
  return ::isatty(stream == ConsoleStream::kStdout ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

Result<std::unique_ptr<Outputs>, std::string> Outputs::install(OutputOptions options) {
  auto sinks = std::make_unique<Sinks>();
  if (options.file) {
    // The file sink would create a missing file 0644: the log is made 0600 before it opens it.
    if (auto made = platform::create_private_file_if_missing(*options.file); !made) {
      return Err(
          fmt::format("cannot create {}: {}", options.file->string(), strerror(made.error())));
    }
  }
  try {
    if (options.file) {
      sinks->file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(options.file->string(),
                                                                        /*truncate=*/false);
    }
  } catch (const spdlog::spdlog_ex& e) {
    return Err(std::string(e.what()));
  }
  if (options.console == ConsoleStream::kStdout) {
    sinks->console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  } else {
    sinks->console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  sinks->console_colour = is_terminal(options.console);
  sinks->console->set_formatter(std::make_unique<LineAsIs>());
  if (sinks->file) sinks->file->set_formatter(std::make_unique<LineAsIs>());
  sinks->options = std::move(options);
  std::unique_ptr<Outputs> outputs(new Outputs(std::move(sinks)));
  Sinks* raw = outputs->sinks_.get();
  outputs->sink_id_ = add_sink([raw](const Record& record) {
    if (!raw->options.filter || raw->options.filter(record)) raw->write(record);
  });
  return outputs;
}

Outputs::Outputs(std::unique_ptr<Sinks> sinks) : sinks_(std::move(sinks)) {}

Outputs::~Outputs() { remove_sink(sink_id_); }

void Outputs::write(const Record& record) { sinks_->write_bounded(record); }

void Outputs::flush() { sinks_->flush_bounded(); }

}  // namespace qx::log
