/*
 * Jobs pass through one mutex-guarded queue to threads that loop until closing, each running its
 * job with the mutex released so others can post and take work meanwhile.
 */
#include "http/ExchangeWorkers.h"

#include <algorithm>
#include <system_error>

namespace qivo::http {

ExchangeWorkers::ExchangeWorkers(std::size_t maxThreads)
    : maxThreads_(std::max<std::size_t>(maxThreads, 1)) {}

ExchangeWorkers::~ExchangeWorkers() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void ExchangeWorkers::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // A woken thread still counts as idle until it regains the mutex, so the queue's length is
    // compared: with one idle, a second quick post sees 2 > 1 and starts another thread.
    if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
        try {
            threads_.emplace_back([this] { work(); });
            return;
        } catch (const std::system_error&) {
            // Out of threads for now: the job waits for one of those already running.
            if (threads_.empty()) {
                queue_.pop_back();
                throw;
            }
        }
    }
    ready_.notify_one();
}

void ExchangeWorkers::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
        --idle_;
        // Closing alone does not end a thread; it leaves only once the queue is empty.
        if (queue_.empty()) return;
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace qivo::http
