// HTTPIdleLifetime: ends HTTP mode after a time without activity by closing the listening socket.
// Activity is open connections plus requests being served; the exit is scheduled at `listen` (a
// helper that never gets a connection ends too) and whenever activity falls back to zero, and
// cancelled by any new activity.
// Thread rules: bound to one event loop. `listen`, `closed` and the exit run on that loop's thread;
// `begin` and `end` may be called from any thread (connections live on several loops, and a worker
// may end a request), so activity is counted atomically and the exit is scheduled on the loop.
// Failures: none.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

namespace qivo::http {

// Whole seconds as the timer's duration, saturating instead of overflowing.
std::chrono::nanoseconds idleDuration(std::int64_t seconds) noexcept;

class HTTPIdleLifetime {
  public:
    HTTPIdleLifetime(const boost::asio::any_io_executor& loop, std::chrono::nanoseconds idle);
    HTTPIdleLifetime(const HTTPIdleLifetime&) = delete;
    HTTPIdleLifetime& operator=(const HTTPIdleLifetime&) = delete;

    // The listener must outlive this object or the exit.
    void listen(boost::asio::ip::tcp::acceptor& listener);
    void begin();
    void end();
    // The listener was closed (by the exit or otherwise): nothing more is scheduled.
    void closed();

    std::int64_t activity() const noexcept { return activity_; }

  private:
    void schedule();

    std::chrono::nanoseconds idle_;
    boost::asio::ip::tcp::acceptor* listener_ = nullptr;
    boost::asio::steady_timer timer_;
    std::atomic<std::int64_t> activity_ = 0;
    std::atomic<std::uint64_t> generation_ = 0;  // of the exit that may still fire
};

}  // namespace qivo::http
