#include "platform/alarm_set.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qx::platform {

namespace {

timespec to_timespec(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

void set_timer(int fd, timespec value) {
  itimerspec setting{};
  setting.it_value = value;
  // Deliberately ignored: it fails only on a bad descriptor or value, which cannot occur here.
  (void)timerfd_settime(fd, 0, &setting, nullptr);
}

// Reads what a timerfd or eventfd holds, which resets it; nothing to read is no error.
void drain(int fd) {
  uint64_t count;
  (void)!read(fd, &count, sizeof count);
}

}  // namespace

Result<std::unique_ptr<AlarmSet>, std::string> AlarmSet::create(size_t count) {
  std::vector<UniqueFd> timers;
  timers.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UniqueFd fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (fd.get() < 0) return Err(std::string(std::strerror(errno)));
    timers.push_back(std::move(fd));
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Err(std::string(std::strerror(errno)));
  return std::unique_ptr<AlarmSet>(new AlarmSet(std::move(timers), std::move(wake)));
}

AlarmSet::AlarmSet(std::vector<UniqueFd> timers, UniqueFd wake)
    : timers_(std::move(timers)), wake_(std::move(wake)) {}

void AlarmSet::arm(size_t alarm, std::chrono::nanoseconds delay) {
  // A zero value would disarm: the shortest delay is a nanosecond.
  set_timer(timers_[alarm].get(), to_timespec(std::max(delay, std::chrono::nanoseconds(1))));
}

void AlarmSet::disarm(size_t alarm) { set_timer(timers_[alarm].get(), timespec{}); }

void AlarmSet::wait(std::optional<std::chrono::nanoseconds> timeout) {
  std::vector<pollfd> fds;
  fds.reserve(timers_.size() + 1);
  for (const UniqueFd& t : timers_) fds.push_back({t.get(), POLLIN, 0});
  fds.push_back({wake_.get(), POLLIN, 0});
  const timespec limit =
      timeout ? to_timespec(std::max(*timeout, std::chrono::nanoseconds(0))) : timespec{};
  if (ppoll(fds.data(), fds.size(), timeout ? &limit : nullptr, nullptr) <= 0) return;
  for (const pollfd& p : fds) {
    if ((p.revents & POLLIN) != 0) drain(p.fd);
  }
}

void AlarmSet::interrupt() {
  const uint64_t one = 1;
  // Deliberately ignored: the counter only overflows after 2^64 - 1 interrupts unseen.
  (void)!write(wake_.get(), &one, sizeof one);
}

}  // namespace qx::platform
