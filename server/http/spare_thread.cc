#include "server/http/spare_thread.h"

#include <boost/asio/post.hpp>

namespace qx::server::http {

bool run_as_spare(boost::asio::io_context& ioc, std::chrono::milliseconds poll,
                  const std::function<bool()>& leave) {
  while (!ioc.stopped()) {
    ioc.run_one_for(poll);
    if (!leave()) continue;
    // run_one_for() puts what the handler it ran started as a continuation (the next part of a
    // write that went on at once, say) on the context's queue without waking a thread: the
    // context's own thread may be asleep in epoll, and it would wait for the context's next
    // event, up to a write time-out. Posted from outside the context, this wakes one.
    boost::asio::post(ioc, [] {});
    return true;
  }
  return false;
}

}  // namespace qx::server::http
