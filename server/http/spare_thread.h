// A spare thread that runs an I/O context's handlers while the context's own thread is held up
// in one. Not thread-safe in itself: each spare runs on its own thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace qx::server::http {

// Runs `ioc` on the calling thread beside the context's own threads, one handler at a time, and
// asks `leave` after each handler and at least every `poll` whether to go. Whether it left when
// told (false: the context stopped). On leaving, a thread of the context is woken, so that what
// the spare's last handler queued for it is run without waiting for the context's next event.
bool run_as_spare(boost::asio::io_context& ioc, std::chrono::milliseconds poll,
                  const std::function<bool()>& leave);

}  // namespace qx::server::http
