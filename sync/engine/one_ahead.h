// OneAhead<T>: runs one step at a time on its own thread, so that the caller prepares the next
// step while the current one runs (a page read while the last is spooled, a chunk stored while
// the next is decoded). At most one step is in flight, so what the steps carry stays one page.
// A step may use what the caller does not touch until the step is waited for; the destructor
// waits for the step in flight. Used from one thread.
#pragma once

#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "platform/channel.h"

namespace qx::sync::engine {

template <class T>
class OneAhead {
 public:
  using Step = std::function<T()>;

  OneAhead() : thread_([this] { run(); }) {}
  OneAhead(const OneAhead&) = delete;
  OneAhead& operator=(const OneAhead&) = delete;
  ~OneAhead() {
    if (in_flight_) (void)results_.receive();
    steps_.close();
  }

  // Hands `step` to the thread; the step in flight, if any, must have been waited for.
  void start(Step step) {
    in_flight_ = true;
    steps_.send(std::move(step));
  }
  // The value of the step in flight, once it has run; nothing when no step is in flight.
  std::optional<T> wait() {
    if (!in_flight_) return std::nullopt;
    in_flight_ = false;
    return results_.receive();
  }
  bool in_flight() const { return in_flight_; }

 private:
  void run() {
    while (auto step = steps_.receive()) results_.send((*step)());
  }

  Channel<Step> steps_{1};
  Channel<T> results_{1};
  bool in_flight_ = false;
  std::jthread thread_;  // last: it stops before the channels go
};

}  // namespace qx::sync::engine
