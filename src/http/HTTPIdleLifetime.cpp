#include "http/HTTPIdleLifetime.h"

#include <boost/asio/post.hpp>
#include <limits>

namespace qivo::http {

std::chrono::nanoseconds idleDuration(std::int64_t seconds) noexcept {
    using Nanoseconds = std::chrono::nanoseconds;
    constexpr std::int64_t perSecond = 1'000'000'000;
    constexpr std::int64_t largest = std::numeric_limits<Nanoseconds::rep>::max();
    if (seconds <= 0) return Nanoseconds(0);
    if (seconds > largest / perSecond) return Nanoseconds(largest);
    return Nanoseconds(seconds * perSecond);
}

HTTPIdleLifetime::HTTPIdleLifetime(const boost::asio::any_io_executor& loop, std::chrono::nanoseconds idle)
    : idle_(idle), timer_(loop) {}

void HTTPIdleLifetime::listen(boost::asio::ip::tcp::acceptor& listener) {
    listener_ = &listener;
    if (activity_ == 0) schedule();
}

// Off the loop the timer cannot be touched: a pending exit stays armed and, when it fires, finds
// the generation moved on.
void HTTPIdleLifetime::begin() {
    ++activity_;
    ++generation_;
}

void HTTPIdleLifetime::end() {
    if (--activity_ != 0) return;
    boost::asio::post(timer_.get_executor(), [this] {
        if (activity_ == 0 && listener_ != nullptr) schedule();
    });
}

void HTTPIdleLifetime::closed() {
    listener_ = nullptr;
    ++generation_;
    timer_.cancel();
}

void HTTPIdleLifetime::schedule() {
    // A far deadline that would overflow the clock is as good as never.
    const auto now = boost::asio::steady_timer::clock_type::now();
    const auto room = boost::asio::steady_timer::time_point::max() - now;
    timer_.expires_at(idle_ >= room ? boost::asio::steady_timer::time_point::max() : now + idle_);
    const std::uint64_t generation = ++generation_;
    timer_.async_wait([this, generation](const boost::system::error_code& error) {
        // An exit that was already due when activity began is dropped here: cancel cannot recall it.
        if (error || generation != generation_ || activity_ != 0) return;
        boost::system::error_code ignored;
        listener_->close(ignored);
    });
}

}  // namespace qivo::http
