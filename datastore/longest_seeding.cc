#include "datastore/internal/longest_seeding.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "datastore/internal/log_targets.h"
#include "datastore/internal/sqlite/connection.h"
#include "platform/log.h"

namespace qx::datastore {
namespace {

constexpr std::chrono::seconds kSeedingBusyTimeout{5};
// One pass over the index that starts with the bucket row and holds both times.
constexpr const char* kLongestOfEveryBucket =
    "SELECT bucketrow, max(endtime - starttime) FROM events GROUP BY bucketrow";

using Lengths = std::vector<std::pair<int64_t, int64_t>>;

// (bucket row, longest event) of every bucket with events, in one snapshot; the largest count
// for a length SQLite held as a real (one past the 64-bit counts).
Result<Lengths, sqlite::SqliteError> read_longest_of_every_bucket(const std::string& path,
                                                                  CheckInterrupt& interrupt) {
  auto connection = sqlite::Connection::open(path, sqlite::kOpenReadOnly);
  if (!connection) return Err(std::move(connection.error()));
  // Declared after the connection, so that it lets go of it before the connection closes.
  struct Detach {
    CheckInterrupt& interrupt;
    ~Detach() { (void)interrupt.attach(nullptr); }  // always true for nullptr
  } detach{interrupt};
  if (!interrupt.attach(connection->raw())) return Err(connection->error(SQLITE_INTERRUPT));
  if (auto set = connection->set_busy_timeout(kSeedingBusyTimeout); !set) return Err(set.error());
  auto statement = connection->prepare(kLongestOfEveryBucket);
  if (!statement) return Err(std::move(statement.error()));
  Lengths out;
  for (;;) {
    auto row = statement->step();
    if (!row) return Err(std::move(row.error()));
    if (!*row) break;
    int64_t length = std::numeric_limits<int64_t>::max();
    if (statement->column_type(1) == sqlite::ColumnType::kInteger) {
      length = std::max<int64_t>(0, statement->column_int64(1));
    }
    out.emplace_back(statement->column_int64(0), length);
  }
  return out;
}

void seeding_thread(const std::string& path, PublishedLongest& published,
                    CheckInterrupt& interrupt) {
  const auto started = std::chrono::steady_clock::now();
  auto lengths = read_longest_of_every_bucket(path, interrupt);
  if (!lengths) {
    published.seeding_failed();
    if (!interrupt.interrupted()) {
      log::warn(detail::kWorkerTarget, "Could not read the longest event of each bucket of {}: {}",
                path, lengths.error().message);
    }
    return;
  }
  published.seed_all(*lengths);
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  log::debug(detail::kWorkerTarget, "Read the longest event of {} buckets in {:.3f}ms",
             lengths->size(), took.count());
}

}  // namespace

Result<void, std::string> LongestSeeding::start(std::string path,
                                                std::shared_ptr<PublishedLongest> published) {
  try {
    thread_ = std::jthread([this, path = std::move(path), published]() {
      // A name the system refuses only leaves the thread unnamed.
      (void)pthread_setname_np(pthread_self(), kSeedingThreadName);
      seeding_thread(path, *published, interrupt_);
    });
  } catch (const std::system_error& e) {
    published->seeding_failed();
    return Err(std::string(e.what()));
  }
  return {};
}

void LongestSeeding::stop() {
  if (!thread_.joinable()) return;
  interrupt_.interrupt();
  thread_.join();
}

}  // namespace qx::datastore
