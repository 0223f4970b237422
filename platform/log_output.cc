#include "platform/log_output.h"

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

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
  OutputOptions options;
  bool console_colour = false;
  std::shared_ptr<spdlog::sinks::sink> console;
  std::shared_ptr<spdlog::sinks::sink> file;  // null without a file
  std::mutex mu;                              // one record at a time through both outputs

  void write(const Record& record) {
    auto now = std::chrono::system_clock::now();
    auto put = [&](spdlog::sinks::sink& sink, bool colour) {
      std::string line = options.format(record, now, colour);
      spdlog::details::log_msg msg(now, spdlog::source_loc{}, record.target,
                                   spdlog_level(record.level), line);
      sink.log(msg);
      sink.flush();
    };
    std::lock_guard lock(mu);
    put(*console, console_colour);
    if (file) put(*file, false);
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

void Outputs::write(const Record& record) { sinks_->write(record); }

void Outputs::flush() {
  std::lock_guard lock(sinks_->mu);
  sinks_->console->flush();
  if (sinks_->file) sinks_->file->flush();
}

}  // namespace qx::log
