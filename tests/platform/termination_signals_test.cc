/*
 * These tests raise termination signals against their own process and check that a waiter takes
 * them, that a write to a pipe without a reader gives EPIPE, and that an undisturbed sleep lasts
 * its full time. The fixture has to block the signals first, because their default action would
 * end the test process.
 */
#include "platform/termination_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace qx::platform {
namespace {

// Blocks the signals for the test and restores the old mask and SIGPIPE after it.
class TerminationSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null new set the call changes nothing and only stores the current mask.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &old_mask_), 0);
    // The default action of SIGPIPE is to end the process, so the pipe test below depends on
    // block_termination_signals to change that.
    old_pipe_ = ::signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(block_termination_signals());
  }
  void TearDown() override {
    ::signal(SIGPIPE, old_pipe_);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  sigset_t old_mask_;
  void (*old_pipe_)(int) = SIG_DFL;
};

TEST_F(TerminationSignals, EachSignalIsTakenByTheWaiterNotByItsDefaultAction) {
  EXPECT_TRUE(termination_signals_blocked());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    auto taken = wait_termination_signal();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, sig);
  }
  EXPECT_EQ(signal_name(SIGHUP), "SIGHUP");
}

TEST_F(TerminationSignals, AClosedPipeIsAWriteErrorNotASignal) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  EXPECT_EQ(::write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[1]);
}

TEST_F(TerminationSignals, SleepReturnsAfterItsTimeWithoutASignal) {
  const auto began = std::chrono::steady_clock::now();
  sleep_or_terminate(std::chrono::milliseconds(50));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace qx::platform
