#include "platform/CallExecutor.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace qivo::platform {

namespace {

thread_local bool endAfterJob = false;

}  // namespace

void CallExecutor::endThreadAfterJob() noexcept {
    endAfterJob = true;
}

CallExecutor::CallExecutor(Limits limits) : limits_(limits) {}

CallExecutor::~CallExecutor() {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        callsEnded_.wait(lock, [&] { return calls_.empty(); });
        closing_ = true;
        for (const auto& thread : lingering_) thread->wake.notify_all();
        callsEnded_.wait(lock, [&] { return threads_.empty(); });
        ended.swap(exited_);
    }
    for (std::thread& thread : ended) thread.join();
    timer_ = {};
}

bool CallExecutor::submit(Job job, std::stop_source stop, std::optional<Clock::duration> deadline) {
    std::vector<std::thread> ended;
    std::shared_ptr<Lingering> woken;
    {
        std::lock_guard lock(mutex_);
        if (closing_ || calls_.size() >= limits_.maxCalls) return false;
        const auto call = calls_.insert(calls_.end(), Admitted{std::move(stop), std::nullopt});
        queue_.push_back(Queued{std::move(job), call});
        // The thread that came free last takes the call (its core is the likeliest to be awake and its
        // caches warm); with none lingering, one more is started for it.
        if (lingering_.empty()) {
            const auto self = threads_.emplace(threads_.end());
            try {
                *self = std::thread([this, self] { work(self); });
            } catch (const std::system_error&) {
                threads_.erase(self);
                queue_.pop_back();
                calls_.erase(call);
                return false;
            }
        } else {
            woken = std::move(lingering_.back());
            lingering_.pop_back();
            woken->claimed = true;
        }
        if (deadline) {
            call->deadline = deadlines_.emplace(Clock::now() + *deadline, call);
            if (!timer_.joinable()) {
                timer_ = std::jthread([this](std::stop_token stop) { watchDeadlines(std::move(stop)); });
            }
            deadlinesChanged_.notify_all();
        }
        ended.swap(exited_);
    }
    // Woken after the lock is released, the lingering thread does not wait for it at once.
    if (woken) woken->wake.notify_one();
    for (std::thread& thread : ended) thread.join();
    return true;
}

void CallExecutor::cancelAll() {
    std::vector<std::stop_source> stops;
    {
        std::lock_guard lock(mutex_);
        for (const Admitted& call : calls_) stops.push_back(call.stop);
    }
    // Outside the lock: stop callbacks run here, and one may end its call.
    for (std::stop_source& stop : stops) stop.request_stop();
}

bool CallExecutor::waitIdle(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return callsEnded_.wait_until(lock, until, [&] { return calls_.empty(); });
}

void CallExecutor::waitIdle() {
    std::unique_lock lock(mutex_);
    callsEnded_.wait(lock, [&] { return calls_.empty(); });
}

std::size_t CallExecutor::admitted() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

std::size_t CallExecutor::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void CallExecutor::work(std::list<std::thread>::iterator self) {
    // Named apart from the thread that started it, whose name it would otherwise carry.
    ::pthread_setname_np(::pthread_self(), "qivo-call");
    const auto waiting = std::make_shared<Lingering>();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty() && !closing_) {
            waiting->claimed = false;
            lingering_.push_back(waiting);
            waiting->wake.wait_for(lock, limits_.idleLinger, [&] { return waiting->claimed || closing_; });
            if (!waiting->claimed) std::erase(lingering_, waiting);
        }
        // Claimed, but a thread that came free first took the call: it lingers on.
        if (queue_.empty() && waiting->claimed && !closing_) continue;
        if (queue_.empty()) {
            // Lingered long enough, or closing: the thread ends and is joined by someone else.
            exited_.push_back(std::move(*self));
            threads_.erase(self);
            if (threads_.empty()) callsEnded_.notify_all();
            return;
        }
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        std::stop_token stop = next.call->stop.get_token();
        lock.unlock();
        try {
            next.job(std::move(stop));
        } catch (...) {
        }
        // What the job holds goes before the lock is taken again.
        next.job = nullptr;
        lock.lock();
        end(next.call);
        if (endAfterJob) {
            exited_.push_back(std::move(*self));
            threads_.erase(self);
            if (threads_.empty()) callsEnded_.notify_all();
            return;
        }
    }
}

void CallExecutor::end(std::list<Admitted>::iterator call) {
    if (call->deadline) deadlines_.erase(*call->deadline);
    calls_.erase(call);
    if (calls_.empty()) callsEnded_.notify_all();
}

void CallExecutor::watchDeadlines(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (deadlines_.empty()) {
            deadlinesChanged_.wait(lock, stop, [&] { return !deadlines_.empty(); });
            continue;
        }
        const Clock::time_point first = deadlines_.begin()->first;
        deadlinesChanged_.wait_until(lock, stop, first,
                                     [&] { return deadlines_.empty() || deadlines_.begin()->first < first; });
        std::vector<std::stop_source> due;
        const Clock::time_point now = Clock::now();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            const auto call = deadlines_.begin()->second;
            due.push_back(call->stop);
            call->deadline.reset();
            deadlines_.erase(deadlines_.begin());
        }
        if (due.empty()) continue;
        lock.unlock();
        for (std::stop_source& source : due) source.request_stop();
        lock.lock();
    }
}

}  // namespace qivo::platform
