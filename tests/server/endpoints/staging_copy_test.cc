// The copy of an export download behind its writer, with the test in the store's place: it
// writes the staging file and publishes what it wrote, while the copy runs on a thread of its
// own and another thread reads the pipe.
#include "server/endpoints/staging_copy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/anon_file.h"
#include "platform/fd_io.h"

namespace qx::server::endpoints {
namespace {

using datastore::StagingProgress;
constexpr size_t kMiB = 1 << 20;

// One copy from a fresh staging file into a pipe whose other end is read into `received`.
class CopyRun {
 public:
  explicit CopyRun(bool read_pipe = true) {
    platform::ignore_sigpipe();
    auto file = platform::create_anonymous_temp_file();
    auto pipe = platform::open_pipe();
    if (!file || !pipe) {
      ADD_FAILURE() << "no staging file or pipe";
      return;
    }
    file_ = std::move(*file);
    pipe_read_ = std::move(pipe->read);
    copy_ = std::jthread([this, out = std::move(pipe->write)]() mutable {
      result_.emplace(copy_behind_writer(file_.get(), out.get(), progress_));
    });  // the write end closes when the copy returns, which ends the reading below
    if (!read_pipe) {
      pipe_read_ = platform::UniqueFd(-1);
      return;
    }
    reader_ = std::jthread([this] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(pipe_read_.get(), buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mu_);
        received_.append(buffer, static_cast<size_t>(n));
        arrived_.notify_all();
      }
    });
  }

  // A copy still waiting (a failed test) is let go.
  ~CopyRun() { progress_.finish(false); }
  CopyRun(const CopyRun&) = delete;
  CopyRun& operator=(const CopyRun&) = delete;

  // The store's part: bytes written to the file, the length published, the end.
  void write(std::string_view bytes) { ASSERT_EQ(platform::write_all(file_.get(), bytes), 0); }
  void publish(uint64_t bytes) { EXPECT_TRUE(progress_.publish(bytes)); }
  void append(std::string_view bytes) {
    write(bytes);
    appended_ += bytes;
    published_ += bytes.size();
    publish(published_);
  }
  void cut(off_t size) { ASSERT_EQ(::ftruncate(file_.get(), size), 0); }
  void finish(bool complete) { progress_.finish(complete); }

  // Whether `bytes` bytes have come out of the pipe within a generous limit.
  bool arrived(size_t bytes) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return received_.size() >= bytes; });
  }
  // Waits for the copy and the reading to end.
  Result<void, CopyStopped> result() {
    copy_.join();
    if (reader_.joinable()) reader_.join();
    return *result_;
  }
  const std::string& received() const { return received_; }
  const std::string& appended() const { return appended_; }

 private:
  platform::UniqueFd file_{-1};
  platform::UniqueFd pipe_read_{-1};
  StagingProgress progress_;
  uint64_t published_ = 0;
  std::string appended_;
  std::optional<Result<void, CopyStopped>> result_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::string received_;  // Guarded by mu_
  std::jthread copy_;
  std::jthread reader_;
};

std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 61);
  return s;
}

TEST(CopyBehindWriter, EachPublishedPieceGoesOutBeforeTheWriterIsDone) {
  CopyRun run;
  for (int piece = 0; piece < 3; ++piece) {
    run.append(bytes(kMiB + 17 * piece, static_cast<char>('a' + piece)));
    ASSERT_TRUE(run.arrived(run.appended().size())) << "piece " << piece;
  }
  run.append(bytes(123, 'z'));
  run.finish(true);
  EXPECT_TRUE(run.result().has_value());
  EXPECT_TRUE(run.received() == run.appended());
}

TEST(CopyBehindWriter, EndsOnlyWhenTheWholeExportIsCopiedOrSomethingFailed) {
  enum class Outcome { kWhole, kStoreFailed, kCopyFailed };
  struct Case {
    const char* name;
    std::function<void(CopyRun&)> store;
    Outcome outcome;
    std::string reason;  // kCopyFailed
  };
  const std::string two_mib = bytes(2 * kMiB, 'k');
  const std::vector<Case> cases = {
      {"nothing written", [](CopyRun& r) { r.finish(true); }, Outcome::kWhole, ""},
      {"a small export, written at once",
       [](CopyRun& r) {
         r.append("{\"buckets\":{}}");
         r.finish(true);
       },
       Outcome::kWhole, ""},
      {"many small writes",
       [&](CopyRun& r) {
         for (size_t at = 0; at < two_mib.size(); at += 8192) r.append(two_mib.substr(at, 8192));
         r.finish(true);
       },
       Outcome::kWhole, ""},
      {"the store fails before anything is written", [](CopyRun& r) { r.finish(false); },
       Outcome::kStoreFailed, ""},
      {"the store fails after the first piece",
       [&](CopyRun& r) {
         r.append(two_mib);
         ASSERT_TRUE(r.arrived(two_mib.size()));
         r.finish(false);
       },
       Outcome::kStoreFailed, ""},
      {"the file ends before what was published",
       [&](CopyRun& r) {
         r.write(two_mib);
         r.cut(1000);
         r.publish(two_mib.size());
         r.finish(true);
       },
       Outcome::kCopyFailed,
       "the staging file changed under the copy: 1000 bytes read of the 2097152 written"},
      {"the file holds more than the complete export",
       [](CopyRun& r) {
         r.write("0123456789");
         r.publish(5);
         r.finish(true);
       },
       Outcome::kCopyFailed,
       "the staging file changed under the copy: the file holds 10 bytes of the 5 written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyRun run;
    c.store(run);
    auto result = run.result();
    switch (c.outcome) {
      case Outcome::kWhole:
        EXPECT_TRUE(result.has_value()) << result.error().reason;
        EXPECT_TRUE(run.received() == run.appended());
        break;
      case Outcome::kStoreFailed:
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().store_failed);
        break;
      case Outcome::kCopyFailed:
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(result.error().store_failed);
        EXPECT_EQ(result.error().reason, c.reason);
        break;
    }
  }
}

TEST(CopyBehindWriter, APipeWhoseReaderHasGoneEndsTheCopy) {
  CopyRun run(/*read_pipe=*/false);
  run.append(bytes(kMiB, 'p'));
  auto result = run.result();  // before the end of the export
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().store_failed);
  EXPECT_EQ(result.error().reason, "Broken pipe");
}

}  // namespace
}  // namespace qx::server::endpoints
