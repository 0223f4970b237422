// The background integrity check of a file-backed store: SQLite's quick check on its own
// read-only connection, run once on a thread the store owns each time the store opens, with
// the outcome logged under qx_datastore::worker. It never changes the database and never stops
// the store.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "datastore/internal/access.h"
#include "datastore/sqlite/error.h"
#include "platform/mutex.h"
#include "platform/result.h"

struct sqlite3;

namespace qx::datastore {

class CheckInterrupt;

inline constexpr char kQuickCheckThreadName[] = "qx-datastore-quick-check";

// The problem lines that "PRAGMA quick_check(20)" reports (at most 20); empty when the check
// passed. A file that SQLite finds corrupt or not a database at all is a failed check with
// SQLite's message as its one line; any other failure is the error.
Result<std::vector<std::string>, sqlite::SqliteError> run_quick_check(
    const std::filesystem::path& path, CheckInterrupt* interrupt = nullptr);

// Lets another thread stop a running check: the check's connection is interrupted
// (sqlite3_interrupt), and a check that has not opened it yet does not start. Thread-safe.
class CheckInterrupt {
 public:
  // The check's open connection (nullptr once it closes); false when already interrupted.
  bool attach(sqlite3* connection);
  void interrupt();
  bool interrupted() const;

 private:
  mutable Mutex mu_;
  sqlite3* connection_ QX_GUARDED_BY(mu_) = nullptr;
  bool interrupted_ QX_GUARDED_BY(mu_) = false;
};

// The thread's body: runs the check and logs "Database integrity check (quick_check) passed
// in …" (info), "Database integrity check FAILED for …" (error) or "Could not run database
// integrity check on …" (warn). An interrupted check logs nothing.
void integrity_check_thread(std::filesystem::path path, CheckInterrupt* interrupt = nullptr);

// The background check of one store opening, on a thread named kQuickCheckThreadName (the
// first 15 bytes where the system limits names to that). The store worker owns it: dropping it
// interrupts a running check and waits for its thread, so the check never outlives the store,
// its folder or the log sinks.
class IntegrityCheck {
 public:
  IntegrityCheck() = default;
  IntegrityCheck(const IntegrityCheck&) = delete;
  IntegrityCheck& operator=(const IntegrityCheck&) = delete;
  ~IntegrityCheck() { stop(); }

  // Starts the check (once) and returns at once. Error: the system's reason why no thread could be
  // started.
  Result<void, std::string> start(std::filesystem::path path);
  // Interrupts the check and waits for its thread; nothing when none runs.
  void stop();

 private:
  CheckInterrupt interrupt_;
  std::jthread thread_;  // last: joined before the interrupt goes
};

}  // namespace qx::datastore
