// A spare thread leaving an I/O context whose own thread is asleep: what its last handler
// queued must still run.
#include "server/http/spare_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

namespace qx::server::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class F>
bool within(std::chrono::seconds limit, F done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The context's own thread is held up in a handler while the spare runs the next one. That
// one lets the own thread go, gives it time to fall asleep waiting for the context's next
// event, queues a continuation (as a write that goes on at once does) and tells the spare to
// leave. Nothing else ever happens on the context, so only the spare's wake-up can run it.
TEST(SpareThread, WhatItsLastHandlerQueuedRunsAfterItLeaves) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::atomic<bool> held{false}, release{false}, go{false}, continued{false};
  asio::post(ioc, [&] {
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  std::thread own([&] { ioc.run(); });
  ASSERT_TRUE(within(30s, [&] { return held.load(); }));

  bool left = false;
  std::thread spare([&] { left = run_as_spare(ioc, 5ms, [&] { return go.load(); }); });
  asio::post(ioc, [&] {
    release = true;
    std::this_thread::sleep_for(200ms);
    asio::defer(ioc, [&] { continued = true; });
    go = true;
  });
  spare.join();
  EXPECT_TRUE(left);
  EXPECT_TRUE(within(20s, [&] { return continued.load(); }));
  ioc.stop();
  own.join();
}

TEST(SpareThread, EndsWhenTheContextStops) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::atomic<int> asked{0};
  std::thread spare([&] {
    EXPECT_FALSE(run_as_spare(ioc, 5ms, [&] {
      ++asked;
      return false;
    }));
  });
  ASSERT_TRUE(within(30s, [&] { return asked.load() > 2; }));
  ioc.stop();
  spare.join();
}

}  // namespace
}  // namespace qx::server::http
