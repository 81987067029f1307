// CallExecutor: runs calls that may wait (for the bridge, between live polls) each on a thread of its
// own, so a waiting call holds up no other and costs no thread of a fixed pool. Threads start as calls
// are admitted and end after lingering idle; at most `maxCalls` calls are admitted at once, and
// `submit` refuses the rest at once instead of blocking its caller (a transport's reading thread).
// Each call runs with the stop token of the source it was given, requested by its owner (a client's
// cancellation), by `cancelAll`, or when its deadline, counted from admission, passes.
// CPU-heavy work belongs on a pool sized to the cores, not here.
// Thread rules: every member is safe from any thread; a job may call `submit`. The destructor waits for
// every admitted call to end (cancel first to hasten it), then for the threads.
// Failures: `submit` returns false when the executor is full, closing, or cannot start a thread; an
// exception escaping a job is dropped (jobs report their own outcomes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace qivo::platform {

class CallExecutor {
  public:
    using Clock = std::chrono::steady_clock;
    using Job = std::function<void(std::stop_token)>;

    struct Limits {
        std::size_t maxCalls = 512;
        std::chrono::milliseconds idleLinger = std::chrono::seconds(5);
    };

    explicit CallExecutor(Limits limits);
    CallExecutor() : CallExecutor(Limits{}) {}
    CallExecutor(const CallExecutor&) = delete;
    CallExecutor& operator=(const CallExecutor&) = delete;
    ~CallExecutor();

    // Admits job and starts it at once; it runs with stop's token. With a deadline, stop is requested
    // that long after admission unless the call has ended.
    bool submit(Job job, std::stop_source stop, std::optional<Clock::duration> deadline = std::nullopt);

    // Requests stop of every admitted call.
    void cancelAll();
    // Waits until no call is admitted, at most until `until`; true when none is.
    bool waitIdle(Clock::time_point until);
    void waitIdle();

    // Called from a job: its thread ends once the job returns instead of lingering, and what the
    // thread keeps for itself (a parser's buffers grown by a large document) goes with it.
    static void endThreadAfterJob() noexcept;

    std::size_t admitted() const;
    // Threads alive, running a call or lingering.
    std::size_t threads() const;

  private:
    struct Admitted;
    using Deadlines = std::multimap<Clock::time_point, std::list<Admitted>::iterator>;
    struct Admitted {
        std::stop_source stop;
        std::optional<Deadlines::iterator> deadline;
    };
    struct Queued {
        Job job;
        std::list<Admitted>::iterator call;
    };
    // A thread waiting for a call; shared with the submit that claims it, which wakes it after
    // releasing the lock.
    struct Lingering {
        std::condition_variable wake;
        bool claimed = false;
    };

    void work(std::list<std::thread>::iterator self);
    void watchDeadlines(std::stop_token stop);
    void end(std::list<Admitted>::iterator call);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable callsEnded_;
    std::condition_variable_any deadlinesChanged_;
    std::list<Admitted> calls_;
    Deadlines deadlines_;
    std::list<Queued> queue_;
    std::list<std::thread> threads_;
    std::vector<std::thread> exited_;  // ended threads, joined by the next submit or the destructor
    std::vector<std::shared_ptr<Lingering>> lingering_;  // the one that came free last at the back
    bool closing_ = false;
    std::jthread timer_;  // started with the first deadline
};

}  // namespace qivo::platform
