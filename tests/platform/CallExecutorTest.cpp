/*
 * Runs calls through CallExecutor and checks its bound, its three ways of stopping a call, and
 * which thread takes the next one. Most tests submit jobs that block on a Gate, so calls stay in
 * flight while the executor's counts are read. A test waits for the gate's counters to show the
 * jobs are waiting, then opens the gate or requests a stop, and then checks how the jobs ended.
 * Gates and counters are declared before the executor, so they outlive the calls its destructor
 * waits for.
 */
#include "platform/CallExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "fixtures/Eventually.h"

namespace qivo::platform {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Jobs that wait until the gate opens or their call is stopped, counting how each ended.
class Gate {
  public:
    // The job keeps a pointer to this gate, so the gate must outlive every call it was submitted
    // to.
    CallExecutor::Job job() {
        return [this](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            // The wait yields the predicate's last value: true once the gate is open, even if a
            // stop was requested too, and false only when the stop came while it was shut.
            const bool opened = changed_.wait(lock, stop, [&] { return open_; });
            --waiting_;
            ++(opened ? finished_ : stopped_);
            changed_.notify_all();
        };
    }
    // Nothing shuts a gate again, so a job that starts after this finishes without blocking.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // The condition runs with the mutex held and must not call back into the gate. False means it
    // still did not hold after five seconds.
    bool await(const std::function<bool(int waiting, int finished, int stopped)>& condition) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return condition(waiting_, finished_, stopped_); });
    }

  private:
    std::mutex mutex_;
    // Only the _any variant has a wait that a stop token can interrupt.
    std::condition_variable_any changed_;
    bool open_ = false;
    // Guarded by the mutex. The first falls again as jobs end, while the other two add up over the
    // gate's life.
    int waiting_ = 0, finished_ = 0, stopped_ = 0;
};

TEST(CallExecutor, EveryAdmittedCallRunsAtOnceUpToTheBoundAndTheRestAreRefused) {
    Gate gate;
    CallExecutor executor({.maxCalls = 40, .idleLinger = 10ms});
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(executor.submit(gate.job(), {}));
    // All forty wait at once: no call queues behind another.
    ASSERT_TRUE(gate.await([](int waiting, int, int) { return waiting == 40; }));
    EXPECT_EQ(executor.threads(), 40u);
    EXPECT_FALSE(executor.submit(gate.job(), {})) << "beyond the bound, refused without waiting";
    EXPECT_EQ(executor.admitted(), 40u);

    gate.open();
    ASSERT_TRUE(executor.waitIdle(std::chrono::steady_clock::now() + 5s));
    // Checked before the next submit, whose job passes the open gate and would raise the count to
    // 41.
    EXPECT_TRUE(gate.await([](int, int finished, int) { return finished == 40; }));
    EXPECT_TRUE(executor.submit(gate.job(), {})) << "room again";
    // Idle threads end after their linger.
    EXPECT_TRUE(eventually([&] { return executor.threads() == 0; }));
}

TEST(CallExecutor, CallsAreStoppedByTheirOwnerByCancelAllAndAtTheirDeadline) {
    Gate gate;
    CallExecutor executor;
    std::stop_source owned;
    ASSERT_TRUE(executor.submit(gate.job(), owned));
    ASSERT_TRUE(executor.submit(gate.job(), {}));
    ASSERT_TRUE(gate.await([](int waiting, int, int) { return waiting == 2; }));
    // Stops only the call submitted with this source, leaving one waiting and one stopped;
    // cancelAll then takes the other.
    owned.request_stop();
    ASSERT_TRUE(gate.await([](int waiting, int, int stopped) { return waiting == 1 && stopped == 1; }));
    executor.cancelAll();
    ASSERT_TRUE(gate.await([](int waiting, int, int stopped) { return waiting == 0 && stopped == 2; }));

    // A deadline counts from admission and stops the call; one that ends first is not touched. The
    // later deadline firing shows that the earlier one has passed too.
    std::stop_source late;
    std::atomic<bool> endedFirst = false;
    ASSERT_TRUE(
        executor.submit([&](std::stop_token stop) { endedFirst = !stop.stop_requested(); }, late, 200ms));
    ASSERT_TRUE(executor.waitIdle(std::chrono::steady_clock::now() + 5s));
    // Submitted after the 200 ms call was admitted, so its deadline falls at least 50 ms after
    // that one.
    ASSERT_TRUE(executor.submit(gate.job(), {}, 250ms));
    ASSERT_TRUE(gate.await([](int, int, int stopped) { return stopped == 3; }));
    ASSERT_TRUE(executor.submit(gate.job(), {}, 10min));
    ASSERT_TRUE(gate.await([](int waiting, int, int) { return waiting == 1; }));
    gate.open();
    // The three earlier jobs were stopped, so this is the first to finish.
    EXPECT_TRUE(gate.await([](int, int finished, int) { return finished == 1; }));
    ASSERT_TRUE(executor.waitIdle(std::chrono::steady_clock::now() + 5s));
    // On a machine so loaded that the call had not even begun within 200 ms there is nothing to show.
    if (endedFirst) {
        EXPECT_FALSE(late.stop_requested()) << "its call had ended before the deadline";
    }
}

TEST(CallExecutor, ALingeringThreadTakesTheNextCallAndDestructionWaitsForCalls) {
    std::atomic<int> ran = 0;
    {
        // With a ten-minute linger no idle thread expires during the test, so three calls on at
        // most two threads mean that one was reused.
        CallExecutor executor({.maxCalls = 4, .idleLinger = 10min});
        ASSERT_TRUE(executor.submit([&](std::stop_token) { ++ran; }, {}));
        ASSERT_TRUE(executor.waitIdle(std::chrono::steady_clock::now() + 5s));
        ASSERT_TRUE(executor.submit(
            [&](std::stop_token) {
                // A job may admit another.
                executor.submit([&](std::stop_token) { ++ran; }, {});
                ++ran;
            },
            {}));
        // Reached when either the outer or the nested job has counted; the other may still be
        // running.
        ASSERT_TRUE(eventually([&] { return ran >= 2; }));
        EXPECT_LE(executor.threads(), 2u);
        ASSERT_TRUE(executor.submit(
            [&](std::stop_token) {
                // Makes it likely that this call is still running when the scope ends. The total
                // is one first call, the outer and nested pair, and this one: 4.
                std::this_thread::sleep_for(20ms);
                ++ran;
            },
            {}));
    }
    EXPECT_EQ(ran, 4) << "the destructor waited for every admitted call";
}

TEST(CallExecutor, TheThreadThatCameFreeLastTakesTheNextCall) {
    // Its core is the likeliest to be awake still: waking the one idle longest would cost more.
    Gate first, second;
    std::thread::id firstThread, secondThread, nextThread;
    CallExecutor executor({.maxCalls = 4, .idleLinger = 10min});
    // Writes the running thread's id through a reference before the wrapped job runs. The ids are
    // compared only after waitIdle, when the writes are done.
    const auto recorded = [](std::thread::id& id, CallExecutor::Job job) {
        return [&id, job = std::move(job)](std::stop_token stop) {
            id = std::this_thread::get_id();
            job(std::move(stop));
        };
    };
    ASSERT_TRUE(executor.submit(recorded(firstThread, first.job()), {}));
    ASSERT_TRUE(executor.submit(recorded(secondThread, second.job()), {}));
    ASSERT_TRUE(first.await([](int waiting, int, int) { return waiting == 1; }));
    ASSERT_TRUE(second.await([](int waiting, int, int) { return waiting == 1; }));
    first.open();
    // The first call must have left the executor before the second gate opens, or the order in
    // which the threads come free would be open.
    ASSERT_TRUE(eventually([&] { return executor.admitted() == 1; }));
    second.open();
    ASSERT_TRUE(executor.waitIdle(std::chrono::steady_clock::now() + 5s));
    ASSERT_TRUE(executor.submit(recorded(nextThread, [](std::stop_token) {}), {}));
    ASSERT_TRUE(executor.waitIdle(std::chrono::steady_clock::now() + 5s));
    EXPECT_NE(firstThread, secondThread);
    EXPECT_EQ(nextThread, secondThread);
    EXPECT_EQ(executor.threads(), 2u);
}

TEST(CallExecutor, AJobMayEndItsThreadInsteadOfLingering) {
    CallExecutor executor({.maxCalls = 4, .idleLinger = 10min});
    ASSERT_TRUE(executor.submit([](std::stop_token) {}, {}));
    ASSERT_TRUE(executor.waitIdle(std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(executor.threads(), 1u) << "lingering";
    // Called from inside the job, on the thread that is to end. The linger is ten minutes, so a
    // count of zero within the wait cannot come from expiry.
    ASSERT_TRUE(executor.submit([](std::stop_token) { CallExecutor::endThreadAfterJob(); }, {}));
    EXPECT_TRUE(eventually([&] { return executor.threads() == 0; }));
    // The next call gets a thread of its own, which lingers again.
    ASSERT_TRUE(executor.submit([](std::stop_token) {}, {}));
    ASSERT_TRUE(executor.waitIdle(std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(executor.threads(), 1u);
}

}  // namespace
}  // namespace qivo::platform
