// Datastore: the handle of one store worker. `call` sends one request (datastore/request.h)
// and blocks, without a time limit, until the worker answers; a reader that is serving nothing
// else has the calling thread serve a read itself, with the reader's connection, in place of
// the worker. Copies share the worker; handles may be used from any thread at once. When the
// last copy is dropped the worker commits, ends, and the dropping thread waits for it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "datastore/error.h"
#include "datastore/request.h"
#include "datastore/start_settings.h"

namespace qx::datastore {

namespace detail {
struct WorkerLink;
}
class PublishedLongest;

class Datastore {
 public:
  // A writer on the file (mode File), created when missing. Returns at once; a database that
  // cannot be opened shows as channel failures of the requests. Right after opening, a thread
  // of its own reads the longest event of every bucket; until it is done, ranged reads do not
  // bound the start of their index range (they never wait for it).
  static Datastore open(std::string path, LegacyImportOptions options);
  // A reader beside the writer: the file must be in WAL mode at schema version 6. Errors:
  // InternalError "reader open failed for …", "user_version read failed for …",
  // "journal_mode read failed for …", "Reader requires WAL mode, …"; OldDbVersion
  // "Reader expects a fully migrated database …". No worker starts on error.
  // Its ranged reads scan from the start of each bucket: it cannot know how long the writer's
  // events have grown.
  static StoreResult<Datastore> new_reader(std::string path);
  // A reader beside this writer (opened by `open` or `start` in mode File), with the errors of
  // `new_reader`, or InternalError "Only a writer opens a reader beside it". Its ranged reads
  // start the index range near the window, like the writer's, by the bounds the writer shares
  // with it. `spin`: its worker's StartSettings::spin.
  StoreResult<Datastore> open_reader(std::chrono::nanoseconds spin = {}) const;
  // A worker with any start settings (the sync program's staging and peer stores, tests).
  static Datastore start(StartSettings settings);

  Datastore(const Datastore&) = default;
  Datastore& operator=(const Datastore&) = default;
  Datastore(Datastore&&) noexcept = default;
  Datastore& operator=(Datastore&&) noexcept = default;
  ~Datastore();

  // Serves the request and gives its reply: `store.call(request::GetEvents{"b", start, end})`.
  // Errors: the request's own (see its type), or InternalError when the worker is gone ("Failed
  // to send request, datastore worker is gone: SendError") or ended before answering ("Failed
  // to receive response, datastore worker died while handling request: RecvError").
  template <StoreRequest R>
  StoreResult<typename R::Reply> call(R request) const {
    std::optional<StoreResult<typename R::Reply>> reply;
    Request message(std::move(request));
    if (StoreResult<void> sent = exchange(message, &reply); !sent) {
      return Err(std::move(sent.error()));
    }
    return std::move(*reply);
  }

  // Sends Close and waits until the worker has committed (and checkpointed); a failure is
  // logged, not returned.
  void close() const;

  std::string debug() const { return "Datastore()"; }

 private:
  explicit Datastore(std::shared_ptr<detail::WorkerLink> link) : link_(std::move(link)) {}
  static Datastore start_worker(StartSettings settings, std::shared_ptr<PublishedLongest> shared);
  static StoreResult<Datastore> reader_of(std::string path,
                                          std::shared_ptr<PublishedLongest> shared,
                                          std::chrono::nanoseconds spin);

  // Hands the request to the worker and waits until it is done with it. `reply` is the
  // caller's empty std::optional<StoreResult<R::Reply>> for the request's type R; on success
  // the worker has filled it.
  StoreResult<void> exchange(Request& request, void* reply) const;

  std::shared_ptr<detail::WorkerLink> link_;
};

}  // namespace qx::datastore
