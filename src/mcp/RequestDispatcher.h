// RequestDispatcher: runs the requests of one transport that may wait (tool calls, the tool list),
// each on a thread of its own, at most `maxRunning` at once. Requests beyond that wait in arrival
// order, bounded by the bytes they hold (`maxQueuedBytes`); with a bound of 0 nothing waits and a
// request that cannot start is refused (the HTTP convention). Answers built and not yet written count
// against `answerBudgetBytes`: while it is spent nothing more starts, and a transport that reads its
// client stops reading (`waitForRoom`) until its output drains. One answer larger than the budget
// still goes, alone.
// What an answer will cost is learnt per kind of request (the tool's name, or the method): each
// running call holds back twice the size of recent answers of its kind (what building one costs). Of a kind
// not yet answered at most `unknownKindCalls` start at once, a call counting as such for `probeWait` only
// (after that it waits for something, and a waiting call costs nothing), so a burst of large answers is not
// built all at once before the first has shown its size. A request held back by its kind lets later requests
// of other kinds pass; within a kind the order is the order of arrival. A call's own deadlines (the bridge's,
// a live wait) count from when it starts running, not from its arrival: time in the queue is the client's to
// bound, by its request timeout and the cancellation. `cancel` (the client's notifications/cancelled) removes
// a waiting request without an answer and stops a running one, whose answer is then dropped. What large
// answers leave free is given back to the system once they are written. Thread rules: every member is safe
// from any thread; answers are delivered on the calls' threads, outside the dispatcher's lock. The destructor
// cancels what waits and runs, then waits for the calls. Failures: `submit` refuses once closed, or (without
// a queue) when the request cannot start now; a call's own exceptions are dropped (work reports its outcome
// as its answer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "mcp/JSONRPC.h"
#include "platform/CallExecutor.h"

namespace qivo::mcp {

class RequestDispatcher {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t maxRunning = 512;
        std::size_t maxQueuedBytes = 16 * 1024 * 1024;
        // Small answers waiting for a client that falls behind cost the allocator's arenas more than
        // their bytes: kept small beside what the running calls themselves hold.
        std::size_t answerBudgetBytes = 8 * 1024 * 1024;
        std::size_t unknownKindCalls = 4;
        std::chrono::milliseconds probeWait = std::chrono::milliseconds(50);
    };

    // A finished answer: its size as the transport will write it, and how to hand it over. The
    // transport calls `written(bytes)` once it has written or dropped it.
    struct Answer {
        std::size_t bytes = 0;
        std::function<void()> deliver;
    };
    // The work of one request: its answer, or none (cancelled, or nothing to say).
    using Work = std::function<std::optional<Answer>(std::stop_token)>;

    struct Request {
        std::optional<RequestId> id;  // for the client's cancellation; none: not cancellable
        std::string kind;             // see kindOf
        std::size_t bytes = 0;        // what the request holds while it waits
        Work work;
    };

    enum class Admission { started, queued, refused };

    // Kinds beyond this many share one.
    static constexpr std::size_t maxKinds = 64;
    // Counted for each waiting request beside its own bytes: what keeping it costs (its record, its
    // work, its places in the queue and the index).
    static constexpr std::size_t queuedRequestOverhead = 512;
    // After an answer this large is written, what building it left free goes back to the system.
    static constexpr std::size_t releaseAfterBytes = 1024 * 1024;

    // The kind of a request: the tool's name for tools/call, otherwise the method.
    static std::string kindOf(const Message& request);

    explicit RequestDispatcher(Limits limits);
    RequestDispatcher() : RequestDispatcher(Limits{}) {}
    RequestDispatcher(const RequestDispatcher&) = delete;
    RequestDispatcher& operator=(const RequestDispatcher&) = delete;
    ~RequestDispatcher();

    Admission submit(Request request);
    // An answer made at once on the caller's thread (a ping, a protocol error): it counts against the
    // budget like any other, and is delivered before this returns.
    void answerNow(const Answer& answer);
    void cancel(const RequestId& id);
    void written(std::size_t bytes);

    // Waits until a request of that many bytes may wait in the queue (0: one that needs no room
    // there) and the answers to write are within the budget; false once closed.
    bool waitForRoom(std::size_t bytes);
    // Takes no more requests and ends the waits for room; what waits or runs goes on.
    void close();
    // Drops every waiting request and stops every running call.
    void cancelAll();
    // Waits until nothing waits or runs, at most until `until`; true when so.
    bool waitIdle(Clock::time_point until);

    std::size_t running() const;
    std::size_t queued() const;
    std::size_t pendingAnswerBytes() const;

  private:
    struct Call;
    using CallIt = std::list<Call>::iterator;
    using Probes = std::multimap<Clock::time_point, CallIt>;
    struct Kind {
        std::list<CallIt> queue;
        std::optional<std::size_t> answerBytes;  // learnt from its answers
        std::size_t probes = 0;                  // running, of a kind not yet answered
    };
    struct Call {
        std::uint64_t arrival = 0;
        std::optional<RequestId> id;
        Kind* kind = nullptr;
        std::size_t bytes = 0;
        Work work;
        std::list<CallIt>::iterator place;  // in its kind's queue, while it waits
        bool running = false;
        bool dropped = false;  // cancelled by the client: no answer
        std::size_t reserved = 0;
        std::optional<Probes::iterator> probe;
        std::stop_source stop{std::nostopstate};  // made when it starts
    };

    Kind& kindNamed(const std::string& name);
    bool mayStartAny() const;
    bool mayStart(const Kind& kind) const;
    void admit(CallIt call);
    void release(CallIt call);
    bool begin(CallIt call);
    Kind* nextReady();
    CallIt dequeue(Kind& kind);
    void startReady();
    void run(CallIt call);
    bool settle(CallIt call, const std::optional<Answer>& answer);
    void forget(CallIt call);
    void watchProbes(std::stop_token stop);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable idle_;
    std::condition_variable_any probesChanged_;
    std::list<Call> calls_;
    std::multimap<RequestId, CallIt> byId_;
    std::map<std::string, Kind, std::less<>> kinds_;
    Probes probes_;
    std::uint64_t arrivals_ = 0;
    std::size_t running_ = 0;
    std::size_t queuedCount_ = 0;
    std::size_t queuedBytes_ = 0;
    std::size_t reserved_ = 0;
    std::size_t pending_ = 0;
    bool closed_ = false;
    std::jthread probeTimer_;          // started with the first probe
    platform::CallExecutor executor_;  // last: its destructor waits for the calls that use the above
};

}  // namespace qivo::mcp
