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
#include "platform/fd_io.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "server/http_error.h"

namespace qx::server::endpoints {

namespace req = datastore::request;

namespace {

// The pipe holds this much, so that the thread moves the staging file in large pieces and the
// response finds large chunks waiting; the memory of a download stays this bounded.
constexpr int kPipeCapacity = 1 << 20;
constexpr size_t kCopyPiece = 1 << 20;  // one splice or read of the staging file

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
  const char* rewind;
  const char* copy;
};
constexpr Messages kJsonMessages = {"Failed to open export pipe: {}", "Export stream failed: {}",
                                    "Failed to rewind export staging file: {}",
                                    "Export stream copy failed: {}"};
constexpr Messages kCsvMessages = {"Failed to open CSV export pipe: {}",
                                   "CSV export serialization failed: {}",
                                   "CSV staging rewind failed: {}", "CSV export copy failed: {}"};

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

// Moves `size` bytes of the file, from its position, into the pipe. splice hands the file's
// pages to the pipe without copying them through this thread; a file that cannot be spliced
// is read and written instead. Error: the system's reason, or a file that ended before `size`
// (it was cut short under the copy), so that a short file never passes for a whole one.
Result<void, std::string> copy_file(int from, int to, off_t size) {
  std::unique_ptr<char[]> buffer;
  off_t copied = 0;
  for (;;) {
    ssize_t n = -1;
    if (!buffer) {
      n = ::splice(from, nullptr, to, nullptr, kCopyPiece, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (n < 0 && errno == EINVAL) {
        buffer = std::make_unique<char[]>(kCopyPiece);
        continue;
      }
    } else {
      n = ::read(from, buffer.get(), kCopyPiece);
      if (n > 0) {
        if (int err = platform::write_all(to, {buffer.get(), static_cast<size_t>(n)})) {
          return Err(std::string(strerror(err)));
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(std::string(strerror(errno)));
    if (n == 0) break;
    copied += n;
  }
  if (copied != size) {
    return Err(fmt::format(
        "the staging file changed under the copy: {} bytes read of the {} written", copied, size));
  }
  return {};
}

// The thread's part after the store request: rewind, report the staging step, copy. The pipe
// end and the staging file close when the caller's job ends.
void finish_export(datastore::StoreResult<datastore::StagingFile> written, int pipe,
                   ExportLink& link, const Messages& m) {
  if (!written) {
    link.staged.set_value(logged(m.store, written.error().debug()));
    return;
  }
  int file = ::fileno(written->get());
  off_t size = ::lseek(file, 0, SEEK_END);
  if (size < 0 || ::lseek(file, 0, SEEK_SET) != 0) {
    link.staged.set_value(logged(m.rewind, strerror(errno)));
    return;
  }
  link.staged.set_value(std::nullopt);
  if (auto copied = copy_file(file, pipe, size); !copied) {
    logged(m.copy, copied.error());
    link.copy_failed.store(true);
  }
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
  auto written = job.store.call(req::ExportBucketsJson{std::move(job.bucket_id), std::move(*file)});
  finish_export(std::move(written), job.pipe.get(), *job.link, kJsonMessages);
}

void write_csv_export(CsvJob job) {
  CsvExport& j = job.job;
  auto written = j.store.call(req::ExportEventsCsv{std::move(j.bucket_id), j.start, j.end, j.limit,
                                                   std::move(j.staging_file)});
  finish_export(std::move(written), job.pipe.get(), *job.link, kCsvMessages);
}

void json_export_thread(JsonJob job) { write_json_export(std::move(job)); }
void csv_export_thread(CsvJob job) { write_csv_export(std::move(job)); }

// Opens the pipe, starts the job's thread and waits until the staging file is written.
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
