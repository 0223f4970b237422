#include "server/endpoints/download_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "datastore/request.h"
#include "platform/anon_file.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "server/endpoints/staging_copy.h"
#include "server/http_error.h"

namespace qx::server::endpoints {

namespace req = datastore::request;

namespace {

using datastore::StagingProgress;

// The pipe holds this much, so that the copy moves the staging file in large pieces and the
// response finds large chunks waiting; the memory of a download stays this bounded.
constexpr int kPipeCapacity = 1 << 20;
// The status line waits until the staging file holds this much of the export, or all of it
// when it is smaller: a failure of the store before then is still answered 500, and the
// first byte does not wait for the whole export.
constexpr uint64_t kFirstPiece = 1 << 20;

// What the export thread and the response share: the outcome of the staging step (nothing,
// or the message the request answers 500 with) and whether the copy failed afterwards.
struct ExportLink {
  std::promise<std::optional<std::string>> staged;
  std::atomic<bool> copy_failed{false};
};

// The log lines of one kind of download.
struct Messages {
  const char* pipe;
  const char* store;
  const char* prepare;
  const char* copy;
};
constexpr Messages kJsonMessages = {"Failed to open export pipe: {}", "Export stream failed: {}",
                                    "Failed to prepare export staging file: {}",
                                    "Export stream copy failed: {}"};
constexpr Messages kCsvMessages = {
    "Failed to open CSV export pipe: {}", "CSV export serialization failed: {}",
    "CSV staging preparation failed: {}", "CSV export copy failed: {}"};

std::string logged(const char* format, std::string_view detail) {
  std::string message = fmt::format(fmt::runtime(format), detail);
  log::error(kDownloadTarget, "{}", message);
  return message;
}

// The response body: what the pipe holds, up to the caller's buffer, until its end. An end
// after a failed copy is reported as a failure, which cuts the chunked body off.
class PipeBody : public http::BodyStream {
 public:
  PipeBody(platform::UniqueFd fd, std::shared_ptr<ExportLink> link)
      : fd_(std::move(fd)), link_(std::move(link)) {}

  Result<size_t, std::string> read(char* buffer, size_t capacity) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, capacity);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(std::string(strerror(errno)));
      if (n == 0 && link_->copy_failed.load()) return Err(std::string("the export copy failed"));
      return static_cast<size_t>(n);
    }
  }

 private:
  platform::UniqueFd fd_;
  std::shared_ptr<ExportLink> link_;
};

// The copy's part once the writer runs: wait for the first piece, report the staging step,
// copy behind the writer. A copy that stops early stops the writer too.
void copy_export(int file, int pipe, StagingProgress& progress, const std::string& store_failure,
                 ExportLink& link, const Messages& m) {
  if (progress.wait_for(kFirstPiece).state == StagingProgress::State::kFailed) {
    link.staged.set_value(logged(m.store, store_failure));
    return;
  }
  link.staged.set_value(std::nullopt);
  if (auto copied = copy_behind_writer(file, pipe, progress); !copied) {
    if (copied.error().store_failed) {
      logged(m.store, store_failure);
    } else {
      logged(m.copy, copied.error().reason);
    }
    progress.abandon();
    link.copy_failed.store(true);
  }
}

// The thread's part once it holds the staging file: a second thread has the store write the
// export into the file, with `request(file, progress)`, while this one copies it into the
// pipe. Returns when both are done; their handles on the file are closed by then.
template <class MakeRequest>
void stage_and_copy(const datastore::Datastore& store, datastore::StagingFile file,
                    MakeRequest request, int pipe, ExportLink& link, const Messages& m) {
  // The copy reads through a descriptor of its own at its own offsets. The writer appends, so
  // that a file cut short under the copy stays shorter than what the writer published.
  int fd = ::fileno(file.get());
  int flags = ::fcntl(fd, F_GETFL);
  platform::UniqueFd reader(flags < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (reader.get() < 0 || ::fcntl(fd, F_SETFL, flags | O_APPEND) != 0) {
    link.staged.set_value(logged(m.prepare, strerror(errno)));
    return;
  }
  auto progress = std::make_shared<StagingProgress>();
  std::string store_failure;  // written before the failure is published, read after
  std::optional<std::jthread> writer;
  try {
    writer.emplace(
        [&store, &store_failure, progress, r = request(std::move(file), progress)]() mutable {
          auto written = store.call(std::move(r));
          if (!written) store_failure = written.error().debug();
          progress->finish(written.has_value());
        });
  } catch (const std::system_error& e) {
    link.staged.set_value(logged(m.prepare, e.what()));
    return;
  }
  copy_export(reader.get(), pipe, *progress, store_failure, link, m);
}

struct JsonJob {
  datastore::Datastore store;
  std::optional<std::string> bucket_id;
  platform::UniqueFd pipe;
  std::shared_ptr<ExportLink> link;
};

struct CsvJob {
  CsvExport job;
  platform::UniqueFd pipe;
  std::shared_ptr<ExportLink> link;
};

void write_json_export(JsonJob job) {
  auto file = create_staging_file();
  if (!file) {
    job.link->staged.set_value(logged("Failed to create export staging file: {}", file.error()));
    return;
  }
  stage_and_copy(
      job.store, std::move(*file),
      [&](datastore::StagingFile f, std::shared_ptr<StagingProgress> p) {
        return req::ExportBucketsJson{std::move(job.bucket_id), std::move(f), std::move(p)};
      },
      job.pipe.get(), *job.link, kJsonMessages);
}

void write_csv_export(CsvJob job) {
  CsvExport& j = job.job;
  stage_and_copy(
      j.store, std::move(j.staging_file),
      [&](datastore::StagingFile f, std::shared_ptr<StagingProgress> p) {
        req::ExportEventsCsv r{std::move(j.bucket_id), j.start, j.end, j.limit, std::move(f)};
        r.progress = std::move(p);
        return r;
      },
      job.pipe.get(), *job.link, kCsvMessages);
}

void json_export_thread(JsonJob job) { write_json_export(std::move(job)); }
void csv_export_thread(CsvJob job) { write_csv_export(std::move(job)); }

// Opens the pipe, starts the job's thread and waits until the staging file holds the first
// piece of the export.
template <class Job>
http::Outcome stream_download(Job job, void (*entry)(Job), const Messages& m,
                              std::string content_type, std::string content_disposition) {
  auto pipe = platform::open_pipe();
  if (!pipe) {
    logged(m.pipe, pipe.error());
    return http::Outcome::failure(500);
  }
  // A pipe that keeps its default size still works, only in smaller pieces.
  (void)::fcntl(pipe->write.get(), F_SETPIPE_SZ, kPipeCapacity);
  auto link = std::make_shared<ExportLink>();
  std::future<std::optional<std::string>> staged = link->staged.get_future();
  job.pipe = std::move(pipe->write);
  job.link = link;
  try {
    std::thread(entry, std::move(job)).detach();
  } catch (const std::system_error&) {
    return http::Outcome::failure(500);
  }
  if (std::optional<std::string> failed = staged.get()) return HttpErrorJson(500, *failed);
  http::Response response;
  response.status = 200;
  response.headers.add("Content-Disposition", std::move(content_disposition));
  response.headers.add("Content-Type", std::move(content_type));
  response.stream = std::make_shared<PipeBody>(std::move(pipe->read), std::move(link));
  return response;
}

}  // namespace

Result<datastore::StagingFile, std::string> create_staging_file() {
  auto fd = platform::create_anonymous_temp_file();
  if (!fd) return Err(std::move(fd.error()));
  std::FILE* file = ::fdopen(fd->get(), "w+");
  if (file == nullptr) return Err(std::string(strerror(errno)));
  (void)fd->release();
  return datastore::StagingFile(file);
}

http::Outcome stream_json_export(datastore::Datastore store, std::optional<std::string> bucket_id,
                                 std::string content_disposition) {
  return stream_download(
      JsonJob{std::move(store), std::move(bucket_id), platform::UniqueFd(-1), {}},
      &json_export_thread, kJsonMessages, "application/json", std::move(content_disposition));
}

http::Outcome stream_csv_export(CsvExport job, std::string content_disposition) {
  return stream_download(CsvJob{std::move(job), platform::UniqueFd(-1), {}}, &csv_export_thread,
                         kCsvMessages, "text/csv", std::move(content_disposition));
}

}  // namespace qx::server::endpoints
