/*
 * Runs a dispatcher against requests whose progress the test controls, and checks when a request
 * starts, queues, is refused or has its answer dropped. A helper builds the requests; their work
 * records itself by name under one mutex, while the test thread waits for those records instead of
 * sleeping. The tests then submit, open gates, cancel or report answers as written. The helper is
 * declared before the dispatcher, since the work points back into it and must not outlive it.
 */
#include "mcp/RequestDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fixtures/Eventually.h"

namespace qivo::mcp {
namespace {

using namespace std::chrono_literals;
using Admission = RequestDispatcher::Admission;
using test::eventually;

// Requests whose work waits for their gate (or their stop), then answers with a given size; what
// began, what was delivered and what was stopped is recorded by name.
class Calls {
  public:
    // The name is the request id, the gate it waits for and the key it is recorded under, so names
    // must be unique within a test. The 100 is the size that a waiting request counts against
    // maxQueuedBytes, on top of the fixed overhead.
    RequestDispatcher::Request request(std::string name, std::string kind, std::size_t answerBytes,
                                       bool gated = false, bool deaf = false) {
        RequestDispatcher::Work work =
            [=, this](std::stop_token stop) -> std::optional<RequestDispatcher::Answer> {
            std::unique_lock lock(mutex_);
            began_.push_back(name);
            changed_.notify_all();
            // A default-made stop token has no stop state, so a deaf call's wait ends only when
            // its gate opens.
            const std::stop_token heard = deaf ? std::stop_token() : stop;
            // The wait returns the state of the gate, not the reason it woke: false means a stop
            // came while the gate was shut. If the gate is already open, the call answers even
            // when stopped. Waiting releases mutex_, so other calls can go on.
            if (gated && !changed_.wait(lock, heard, [&] { return open_.contains(name); })) {
                stopped_.insert(name);
                changed_.notify_all();
                return std::nullopt;
            }
            // The answer only claims its size; no such bytes exist. Its callback can lock mutex_
            // again because it can run only after the work has returned and dropped its own lock.
            return RequestDispatcher::Answer{answerBytes, [this, name] {
                                                 std::lock_guard inner(mutex_);
                                                 delivered_.push_back(name);
                                                 changed_.notify_all();
                                             }};
        };
        return {RequestId::string(name), std::move(kind), 100, std::move(work)};
    }

    // A gate stays open once opened, so it may be opened before its call begins; that call then
    // passes without waiting.
    void open(const std::string& name) {
        std::lock_guard lock(mutex_);
        open_.insert(name);
        changed_.notify_all();
    }
    bool awaitBegun(std::size_t count) {
        return await([&] { return began_.size() >= count; });
    }
    bool awaitDelivered(std::size_t count) {
        return await([&] { return delivered_.size() >= count; });
    }
    bool awaitStopped(const std::string& name) {
        return await([&] { return stopped_.contains(name); });
    }
    std::vector<std::string> began() {
        std::lock_guard lock(mutex_);
        return began_;
    }
    std::vector<std::string> delivered() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }

  private:
    // Gives up after 5s and returns the condition's last value, so a missing event fails the test
    // rather than hanging it.
    template <typename Condition>
    bool await(Condition condition) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, condition);
    }

    std::mutex mutex_;
    // The _any variant is the one whose wait takes a stop token.
    std::condition_variable_any changed_;
    std::set<std::string> open_, stopped_;
    std::vector<std::string> began_, delivered_;
};

TEST(RequestDispatcher, AnswersNotYetWrittenHoldBackWhatWaitsAndOneTooLargeGoesAlone) {
    Calls calls;
    RequestDispatcher dispatcher({.maxRunning = 8, .answerBudgetBytes = 1000});
    ASSERT_EQ(dispatcher.submit(calls.request("first", "read", 1000)), Admission::started);
    ASSERT_TRUE(calls.awaitDelivered(1));
    // Delivered, the first still runs until its thread has handed it on.
    ASSERT_TRUE(dispatcher.waitIdle(RequestDispatcher::Clock::now() + 5s));
    EXPECT_EQ(dispatcher.pendingAnswerBytes(), 1000u);
    // The budget is spent until the first answer is written: nothing starts, of any kind.
    EXPECT_EQ(dispatcher.submit(calls.request("second", "read", 1000)), Admission::queued);
    EXPECT_EQ(dispatcher.submit(calls.request("huge", "dump", 5000)), Admission::queued);
    // Pending falls from 1000 to 0, so the oldest waiting request starts; its answer of 1000 fills
    // the budget again and keeps huge queued.
    dispatcher.written(1000);
    ASSERT_TRUE(calls.awaitDelivered(2));
    EXPECT_EQ(calls.delivered()[1], "second");
    EXPECT_EQ(dispatcher.queued(), 1u) << "the second answer holds the budget again";
    dispatcher.written(1000);
    ASSERT_TRUE(calls.awaitDelivered(3));
    EXPECT_EQ(dispatcher.pendingAnswerBytes(), 5000u);
    // Its kind answers more than the budget: the next goes only alone, once the last is written.
    EXPECT_EQ(dispatcher.submit(calls.request("huge again", "dump", 5000)), Admission::queued);
    dispatcher.written(5000);
    ASSERT_TRUE(calls.awaitDelivered(4));
    EXPECT_EQ(dispatcher.submit(calls.request("after", "read", 1000)), Admission::queued);
    dispatcher.written(5000);
    ASSERT_TRUE(calls.awaitDelivered(5));
    EXPECT_EQ(calls.delivered(),
              (std::vector<std::string>{"first", "second", "huge", "huge again", "after"}));
}

TEST(RequestDispatcher, AKindNotYetAnsweredStartsAFewAtOnceAndLetsOtherKindsPass) {
    Calls calls;
    // Ten minutes of probeWait cannot pass within the test, so only an answer can let more of the
    // slow kind start.
    RequestDispatcher dispatcher({.maxRunning = 8, .unknownKindCalls = 2, .probeWait = 10min});
    EXPECT_EQ(dispatcher.submit(calls.request("a", "slow", 10, true)), Admission::started);
    EXPECT_EQ(dispatcher.submit(calls.request("b", "slow", 10, true)), Admission::started);
    EXPECT_EQ(dispatcher.submit(calls.request("c", "slow", 10, true)), Admission::queued);
    EXPECT_EQ(dispatcher.submit(calls.request("d", "quick", 10)), Admission::started);
    ASSERT_TRUE(calls.awaitBegun(3));
    ASSERT_TRUE(calls.awaitDelivered(1));
    calls.open("a");
    // Opened ahead of time, c needs no further help once it starts; b stays shut, which shows that
    // one answer of the kind is enough.
    calls.open("c");
    // Once its kind has answered (small), the waiting one starts.
    ASSERT_TRUE(calls.awaitDelivered(3));
    ASSERT_EQ(calls.began().size(), 4u);
    EXPECT_EQ(calls.began().back(), "c") << "held back until its kind had answered";
    calls.open("b");
    EXPECT_TRUE(calls.awaitDelivered(4));
}

TEST(RequestDispatcher, ACallThatHasWaitedHoldsBackNoOtherOfItsKind) {
    Calls calls;
    RequestDispatcher dispatcher({.maxRunning = 8, .unknownKindCalls = 1, .probeWait = 1ms});
    // With a 1ms probeWait, b may start at once or queue first, so no admission is checked. No
    // gate is open yet, so waiting alone must let all three run.
    for (const char* name : {"a", "b", "c"}) dispatcher.submit(calls.request(name, "live", 10, true));
    EXPECT_TRUE(calls.awaitBegun(3));
    EXPECT_EQ(dispatcher.running(), 3u);
    for (const char* name : {"a", "b", "c"}) calls.open(name);
    EXPECT_TRUE(calls.awaitDelivered(3));
}

TEST(RequestDispatcher, ACancelledRequestIsNeverAnsweredWhetherItWaitsOrRuns) {
    Calls calls;
    RequestDispatcher dispatcher({.maxRunning = 2});
    ASSERT_EQ(dispatcher.submit(calls.request("running", "k", 10, true)), Admission::started);
    // Fixes the order in began(): running is recorded before deaf is submitted.
    ASSERT_TRUE(calls.awaitBegun(1));
    ASSERT_EQ(dispatcher.submit(calls.request("deaf", "k", 10, true, true)), Admission::started);
    ASSERT_EQ(dispatcher.submit(calls.request("waiting", "k", 10)), Admission::queued);
    ASSERT_EQ(dispatcher.submit(calls.request("last", "k", 10)), Admission::queued);
    ASSERT_TRUE(calls.awaitBegun(2));
    dispatcher.cancel(RequestId::string("waiting"));
    EXPECT_EQ(dispatcher.queued(), 1u);
    // Stopping this one frees one of the two slots for last, while deaf keeps the other.
    dispatcher.cancel(RequestId::string("running"));
    EXPECT_TRUE(calls.awaitStopped("running"));
    // The deaf call ignores its stop and finishes: its answer is dropped all the same.
    dispatcher.cancel(RequestId::string("deaf"));
    calls.open("deaf");
    ASSERT_TRUE(calls.awaitDelivered(1));
    EXPECT_TRUE(dispatcher.waitIdle(RequestDispatcher::Clock::now() + 5s));
    EXPECT_EQ(calls.delivered(), std::vector<std::string>{"last"});
    EXPECT_EQ(calls.began(), (std::vector<std::string>{"running", "deaf", "last"}));
    EXPECT_EQ(dispatcher.pendingAnswerBytes(), 10u) << "only what is delivered counts";
}

TEST(RequestDispatcher, WithoutAQueueWhatCannotStartIsRefused) {
    Calls calls;
    RequestDispatcher dispatcher({.maxRunning = 1, .maxQueuedBytes = 0});
    ASSERT_EQ(dispatcher.submit(calls.request("a", "k", 10, true)), Admission::started);
    EXPECT_EQ(dispatcher.submit(calls.request("b", "k", 10)), Admission::refused);
    EXPECT_EQ(dispatcher.queued(), 0u);
    calls.open("a");
    ASSERT_TRUE(calls.awaitDelivered(1));
    // With nothing left running, the refusal below can come only from close, not from a taken
    // slot.
    EXPECT_TRUE(dispatcher.waitIdle(RequestDispatcher::Clock::now() + 5s));
    dispatcher.close();
    EXPECT_EQ(dispatcher.submit(calls.request("c", "k", 10)), Admission::refused) << "closed";
}

TEST(RequestDispatcher, RoomInTheQueueIsWaitedForAndCloseEndsTheWait) {
    Calls calls;
    const std::size_t one = 100 + RequestDispatcher::queuedRequestOverhead;
    // Room for exactly two waiting requests: w1 and w2 use 2 * one, and w3 would need a third
    // share.
    RequestDispatcher dispatcher({.maxRunning = 1, .maxQueuedBytes = 2 * one});
    ASSERT_EQ(dispatcher.submit(calls.request("running", "k", 10, true)), Admission::started);
    ASSERT_EQ(dispatcher.submit(calls.request("w1", "k", 10)), Admission::queued);
    ASSERT_EQ(dispatcher.submit(calls.request("w2", "k", 10)), Admission::queued);
    EXPECT_EQ(dispatcher.submit(calls.request("w3", "k", 10)), Admission::refused) << "full";
    EXPECT_TRUE(dispatcher.waitForRoom(0)) << "a ping needs no room in the queue";

    // Runs on its own thread because it blocks while the queue is full; opening the gate lets w1
    // leave the queue, which frees one share.
    auto room = std::async(std::launch::async, [&] { return dispatcher.waitForRoom(100); });
    calls.open("running");
    EXPECT_TRUE(room.get()) << "the queue drained as calls started";
    ASSERT_TRUE(calls.awaitDelivered(3));

    // Answers beyond the budget hold up reading too, until they are written or the dispatcher closes.
    RequestDispatcher spent({.answerBudgetBytes = 10});
    // Ten pending bytes against a budget of ten, and nobody reports them written, so even a wait
    // for 0 bytes blocks until close.
    spent.answerNow({10, [] {}});
    auto closed = std::async(std::launch::async, [&] { return spent.waitForRoom(0); });
    spent.close();
    EXPECT_FALSE(closed.get());
}

}  // namespace
}  // namespace qivo::mcp
