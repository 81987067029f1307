// The idle exit of HTTP mode on an event loop of the test's own: after each step the loop runs until
// nothing is left to do, so an exit that was scheduled has fired and one that was not never will.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/HTTPIdleLifetime.h"

namespace qivo::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(HTTPIdleLifetime, TheExitComesOnlyWhenNothingIsOpen) {
    // Steps: "listen", "begin" (a connection or request starts), "end", "closed"; then whether the
    // listener is still open once the loop has run dry.
    const struct {
        const char* description;
        std::vector<std::string> steps;
        bool open;
    } rows[] = {
        {"a helper that never gets a connection ends", {"listen"}, false},
        {"an open connection keeps it", {"listen", "begin"}, true},
        {"activity before listening keeps it", {"begin", "listen"}, true},
        {"the last connection closing ends it", {"listen", "begin", "end"}, false},
        {"another request ending while a connection is open does not",
         {"listen", "begin", "begin", "end"},
         true},
        {"nor does it after three", {"listen", "begin", "begin", "begin", "end", "end"}, true},
        {"the last of several ends it", {"listen", "begin", "begin", "end", "end"}, false},
        {"activity again before the exit fired", {"listen", "begin", "end", "begin"}, true},
        {"a closed listener schedules nothing", {"listen", "closed", "begin", "end"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        asio::io_context loop;
        tcp::acceptor listener(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        // The shortest idle time: an exit once scheduled is due at once.
        HTTPIdleLifetime lifetime(loop.get_executor(), std::chrono::nanoseconds(1));
        for (const std::string& step : row.steps) {
            if (step == "listen") lifetime.listen(listener);
            if (step == "begin") lifetime.begin();
            if (step == "end") lifetime.end();
            if (step == "closed") lifetime.closed();
        }
        loop.run();
        EXPECT_EQ(listener.is_open(), row.open);
    }
}

TEST(HTTPIdleLifetime, ARequestEndingWhileAnotherConnectionIsOpenNeverStartsTheExit) {
    asio::io_context loop;
    tcp::acceptor listener(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    HTTPIdleLifetime lifetime(loop.get_executor(), std::chrono::nanoseconds(1));
    lifetime.begin();  // a connection that stays open throughout
    lifetime.listen(listener);
    for (int request = 0; request < 5; ++request) {
        SCOPED_TRACE(request);
        lifetime.begin();
        loop.restart();
        loop.run();
        lifetime.end();
        loop.restart();
        loop.run();
        ASSERT_TRUE(listener.is_open());
        EXPECT_EQ(lifetime.activity(), 1);
    }
    lifetime.end();
    loop.restart();
    loop.run();
    EXPECT_FALSE(listener.is_open());
}

TEST(HTTPIdleLifetime, ActivityCountedOnOtherThreadsDecidesTheExitOnTheLoop) {
    // Connections close on the threads that answer them; the exit is still the loop's to make.
    for (const bool lastEnds : {true, false}) {
        SCOPED_TRACE(lastEnds ? "the last activity ends on another thread"
                              : "new activity on another thread");
        asio::io_context loop;
        tcp::acceptor listener(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        HTTPIdleLifetime lifetime(loop.get_executor(), std::chrono::nanoseconds(1));
        if (lastEnds) lifetime.begin();
        lifetime.listen(listener);
        std::thread([&] { lastEnds ? lifetime.end() : lifetime.begin(); }).join();
        loop.run();
        EXPECT_EQ(listener.is_open(), !lastEnds);
        EXPECT_EQ(lifetime.activity(), lastEnds ? 0 : 1);
    }
}

}  // namespace
}  // namespace qivo::http
