// Cancellable sleeps: a stop request ends a sleep at once, whether it comes before the sleep or while
// it lasts, however long the sleep was meant to be.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/Clock.h"

namespace qivo::platform {
namespace {

using namespace std::chrono_literals;

// An hour's sleep on a thread of its own; the test sees only whether it ended by the stop.
class Sleeper {
  public:
    // stopFirst: the stop is requested before the sleep begins.
    explicit Sleeper(bool stopFirst) {
        if (stopFirst) stop();
        thread_ = std::thread([state = state_] {
            state->set(State::sleeping);
            try {
                sleepFor(1h, state->stop.get_token());
                state->set(State::sleptOut);
            } catch (const CancelledError&) {
                state->set(State::stopped);
            }
        });
    }
    ~Sleeper() {
        // A sleep that ignored the stop must not hold up the suite for an hour; the thread shares
        // ownership of what it uses.
        if (state_->awaitOtherThan(State::sleeping, 0s) == State::sleeping) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    void awaitSleeping() { state_->awaitOtherThan(State::starting, 10s); }
    void stop() { state_->stop.request_stop(); }
    // True when the sleep ended by the stop within the test's patience.
    bool endedByStop() { return state_->awaitOtherThan(State::sleeping, 10s) == State::stopped; }

  private:
    struct State {
        enum Value { starting, sleeping, stopped, sleptOut };
        void set(Value next) {
            std::lock_guard lock(mutex);
            value = next;
            changed.notify_all();
        }
        Value awaitOtherThan(Value current, std::chrono::seconds patience) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, patience, [&] { return value != current; });
            return value;
        }
        std::mutex mutex;
        std::condition_variable changed;
        Value value = starting;
        std::stop_source stop;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

TEST(Clock, AStopEndsASleepAtOnceOrKeepsItFromBeginning) {
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stopped before the sleep" : "stopped while it sleeps");
        Sleeper sleeper(stopFirst);
        sleeper.awaitSleeping();
        sleeper.stop();
        EXPECT_TRUE(sleeper.endedByStop());
    }
}

TEST(Clock, WithoutAStopASleepRunsItsTime) {
    std::stop_source stop;
    EXPECT_THROW(throwIfCancelled([&] {
                     stop.request_stop();
                     return stop.get_token();
                 }()),
                 CancelledError);
    EXPECT_NO_THROW(sleepFor(0s, std::stop_source().get_token()));
    EXPECT_NO_THROW(sleepFor(1ms, std::stop_token()));
}

}  // namespace
}  // namespace qivo::platform
