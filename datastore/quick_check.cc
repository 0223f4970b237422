/*
 * Runs SQLite's quick check on a database file in a background thread and logs the outcome.
 * IntegrityCheck::start launches the thread, which calls run_quick_check on a read-only connection
 * of its own and turns the result into a log line. CheckInterrupt is the state shared with the
 * stopping thread: its mutex guards the flag and the connection pointer, so that stop can cut a
 * running check short and then join.
 */
#include "datastore/internal/quick_check.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "datastore/internal/log_targets.h"
#include "datastore/internal/sqlite/connection.h"
#include "platform/log.h"

namespace qx::datastore {
namespace {

constexpr std::chrono::seconds kQuickCheckBusyTimeout{5};
// Linux keeps at most 15 bytes of a thread name (plus the terminating zero).
constexpr size_t kMaxThreadNameBytes = 15;

// These two codes mean that the file itself is bad, so run_quick_check reports them as a failed
// check and not as a failure to run it.
bool is_corruption(const sqlite::SqliteError& e) {
  return e.code == SQLITE_CORRUPT || e.code == SQLITE_NOTADB;
}

std::vector<std::string> corruption_line(const sqlite::SqliteError& e) {
  return {e.message.empty() ? std::string(sqlite3_errstr(e.code)) : e.message};
}

void set_thread_name(std::string_view name) {
  // Linux refuses a longer name instead of shortening it, so the cut is made here.
  std::string cut(name.substr(0, kMaxThreadNameBytes));
  // A name the system refuses only leaves the thread unnamed; the check itself goes on.
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

bool CheckInterrupt::attach(sqlite3* connection) {
  MutexLock lock(mu_);
  // An interrupt that came before the connection existed still counts: the new connection is
  // refused and the check ends before it starts.
  if (interrupted_) return connection == nullptr;
  connection_ = connection;
  return true;
}

void CheckInterrupt::interrupt() {
  MutexLock lock(mu_);
  interrupted_ = true;
  // Called under the lock, so the checking thread cannot detach and close the connection during
  // the call.
  if (connection_ != nullptr) sqlite3_interrupt(connection_);
}

bool CheckInterrupt::interrupted() const {
  MutexLock lock(mu_);
  return interrupted_;
}

Result<std::vector<std::string>, sqlite::SqliteError> run_quick_check(
    const std::filesystem::path& path, CheckInterrupt* interrupt) {
  auto fail = [](sqlite::SqliteError e) -> Result<std::vector<std::string>, sqlite::SqliteError> {
    if (is_corruption(e)) return corruption_line(e);
    return Err(std::move(e));
  };
  auto connection = sqlite::Connection::open(path.string(), sqlite::kOpenReadOnly);
  if (!connection) return fail(connection.error());
  // Declared after the connection, so that it lets go of it before the connection closes.
  struct Detach {
    CheckInterrupt* interrupt;
    ~Detach() {
      if (interrupt != nullptr) (void)interrupt->attach(nullptr);  // always true for nullptr
    }
  } detach{interrupt};
  if (interrupt != nullptr && !interrupt->attach(connection->raw())) {
    return Err(connection->error(SQLITE_INTERRUPT));
  }
  if (auto set = connection->set_busy_timeout(kQuickCheckBusyTimeout); !set)
    return fail(set.error());
  auto statement = connection->prepare("PRAGMA quick_check(20)");
  if (!statement) return fail(statement.error());
  std::vector<std::string> rows;
  while (true) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    rows.emplace_back(statement->column_text(0));
  }
  // An empty list means passed, so the lone "ok" row is removed, and a check that gave no rows
  // gets a line of its own lest it look like a pass.
  if (rows.size() == 1 && rows[0] == "ok")
    rows.clear();
  else if (rows.empty())
    rows.emplace_back("quick_check returned no rows");
  return rows;
}

void integrity_check_thread(std::filesystem::path path, CheckInterrupt* interrupt) {
  auto started = std::chrono::steady_clock::now();
  auto result = run_quick_check(path, interrupt);
  // Once a stop was asked for, no outcome is logged, even if the check finished just before.
  if (interrupt != nullptr && interrupt->interrupted()) return;
  if (!result) {
    log::warn(detail::kWorkerTarget, "Could not run database integrity check on {}: {}",
              path.string(), result.error().message);
    return;
  }
  if (result->empty()) {
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    log::info(detail::kWorkerTarget, "Database integrity check (quick_check) passed in {:.3f}ms",
              elapsed.count());
    return;
  }
  log::error(detail::kWorkerTarget,
             "Database integrity check FAILED for {}: {}. Quorvix may be slow or lose data. Stop "
             "qx-server, back up the file, then recover it with `sqlite3 <db> .recover | sqlite3 "
             "<new db>` or restore a backup.",
             path.string(), fmt::join(*result, "; "));
}

Result<void, std::string> IntegrityCheck::start(std::filesystem::path path) {
  try {
    // The thread works with this object's interrupt_, so the object must stay in place until the
    // thread has ended.
    thread_ = std::jthread([this, path = std::move(path)]() mutable {
      set_thread_name(kQuickCheckThreadName);
      integrity_check_thread(std::move(path), &interrupt_);
    });
  } catch (const std::system_error& e) {
    return Err(std::string(e.what()));
  }
  return {};
}

void IntegrityCheck::stop() {
  if (!thread_.joinable()) return;
  // The interrupt comes first, as the join would otherwise wait for the whole check to finish.
  interrupt_.interrupt();
  thread_.join();
}

}  // namespace qx::datastore
