/*
 * Starts store workers, opens readers and carries requests to the worker threads. Each opening
 * path ends in start_worker, which builds a request channel and a link, runs store_worker on the
 * link's thread and wraps the link in a handle; reader paths first pass the file checks in
 * reader_of. A call reaches exchange as a request and an untyped reply slot, is served on the
 * calling thread or queued, and returns once the reply is filled or known to be lost.
 */
#include "datastore/datastore.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "datastore/internal/log_targets.h"
#include "datastore/internal/published_longest.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/internal/worker.h"
#include "datastore/internal/worker_link.h"
#include "platform/log.h"

namespace qx::datastore {

namespace {

// Compared for equality with the file's user_version, so a version 5 and a version 7 file are
// refused alike.
constexpr int kReaderSchemaVersion = 6;

template <class... Args>
DatastoreError internal(fmt::format_string<Args...> f, Args&&... args) {
  return DatastoreError::internal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace

Datastore Datastore::start(StartSettings settings) {
  // A writer shares its bounds with the readers it opens (open_reader); the object is made
  // before the worker writes anything.
  std::shared_ptr<PublishedLongest> shared;
  if (settings.mode == OpenMode::kFile) shared = std::make_shared<PublishedLongest>();
  return start_worker(std::move(settings), std::move(shared));
}

Datastore Datastore::start_worker(StartSettings settings,
                                  std::shared_ptr<PublishedLongest> shared) {
  // The worker decides before each wait how long it polls (StoreWorker::wait).
  auto channel = std::make_shared<detail::RequestChannel>();
  const bool writer = settings.mode == OpenMode::kFile;
  // With spin 50 µs and reply_spin 20 µs the link gets 50 µs and 0; with spin 0 and reply_spin 20
  // µs it gets 20 µs for both.
  const auto reply_spin = std::max(settings.spin, settings.reply_spin);
  std::shared_ptr<detail::ReaderDesk> desk;
  if (settings.mode == OpenMode::kReader) desk = std::make_shared<detail::ReaderDesk>();
  // Made before the thread, since starting it moves settings and shared away. Only a writer's link
  // keeps the bounds and the path, so a reader opened with shared bounds still cannot open another
  // reader.
  auto link = std::make_shared<detail::WorkerLink>(
      channel, reply_spin, settings.spin.count() > 0 ? std::chrono::nanoseconds(0) : reply_spin,
      writer ? shared : nullptr, writer ? settings.path : std::string(), desk);
  try {
    link->thread = std::jthread(store_worker, std::move(settings), channel, std::move(shared),
                                std::move(desk));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return Datastore(std::move(link));
}

Datastore Datastore::open(std::string path, LegacyImportOptions options) {
  StartSettings s;
  s.mode = OpenMode::kFile;
  s.path = std::move(path);
  s.legacy = std::move(options);
  return start(std::move(s));
}

StoreResult<Datastore> Datastore::new_reader(std::string path) {
  return reader_of(std::move(path), nullptr, {});
}

StoreResult<Datastore> Datastore::open_reader(std::chrono::nanoseconds spin) const {
  // A moved-from handle has no link, hence the first test.
  if (!link_ || !link_->published) {
    return Err(internal("{}", "Only a writer opens a reader beside it"));
  }
  return reader_of(link_->path, link_->published, spin);
}

StoreResult<Datastore> Datastore::reader_of(std::string path,
                                            std::shared_ptr<PublishedLongest> shared,
                                            std::chrono::nanoseconds spin) {
  {
    // A probe that ends with this block, before the worker starts: it turns an unusable file into
    // a returned error, where a worker could only let its calls fail.
    auto conn = sqlite::Connection::open(path, sqlite::kOpenReadOnly);
    if (!conn) return Err(internal("reader open failed for {}: {}", path, conn.error().message));
    auto version = conn->query_int64("PRAGMA user_version");
    if (!version) {
      return Err(internal("user_version read failed for {}: {}", path, version.error().message));
    }
    auto mode = conn->query_text("PRAGMA journal_mode");
    if (!mode) {
      return Err(internal("journal_mode read failed for {}: {}", path, mode.error().message));
    }
    if (*mode != "wal") {
      return Err(internal("Reader requires WAL mode, database is in journal_mode={}", *mode));
    }
    if (*version != kReaderSchemaVersion) {
      return Err(DatastoreError::old_db_version(
          fmt::format("Reader expects a fully migrated database (version {}), found version {}",
                      kReaderSchemaVersion, *version)));
    }
  }
  StartSettings s;
  s.mode = OpenMode::kReader;
  s.path = std::move(path);
  s.spin = spin;
  return start_worker(std::move(s), std::move(shared));
}

Datastore::~Datastore() = default;

StoreResult<void> Datastore::exchange(Request& request, void* reply) const {
  // Lives on this stack frame while the worker reaches it through a CallHandle, so no path may
  // return before the call is finished.
  detail::PendingCall call(request, reply);
  // The worker's serve functions fill the reply wherever they run.
  if (link_ && link_->desk && detail::served_by_caller(request) && link_->desk->try_serve(call)) {
    return {};
  }
  bool woke = false;
  if (!link_ || !link_->channel->send(detail::CallHandle(&call), woke)) {
    // A refused send drops the handle, which has finished the call: nothing waits.
    return Err(internal("Failed to send request, datastore worker is gone: {}", "SendError"));
  }
  call.wait(woke ? link_->woken_spin : link_->spin);
  // Every reply type is a std::optional<StoreResult<…>>, empty until the worker fills it.
  if (!std::visit([&](auto& r) { return call.reply<std::decay_t<decltype(r)>>().has_value(); },
                  request)) {
    return Err(
        internal("Failed to receive response, datastore worker died while handling request: {}",
                 "RecvError"));
  }
  return {};
}

void Datastore::close() const {
  log::info(detail::kWorkerTarget, "Sending close request to database");
  if (auto r = call(request::Close{}); !r) {
    log::warn(detail::kWorkerTarget, "Error closing database: {}", r.error().debug());
  }
}

}  // namespace qx::datastore
