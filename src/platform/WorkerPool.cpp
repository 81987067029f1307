/*
 * Spreads a counted batch of tasks over a fixed set of threads plus the thread that asked for it.
 * A Run queues one Job; the pool's threads take indices from the job at the front of the queue,
 * while the Run's owner takes indices of its own job inside wait. The pool's lock guards the queue
 * and the stop flag, each job's lock guards its counters and results, and the two are never held
 * together.
 */
#include "platform/WorkerPool.h"

#include <sched.h>

#include <algorithm>

namespace qivo::platform {

// Held by shared_ptr because perform notifies after it unlocks, when the Run may already be gone.
struct WorkerPool::Job {
    Job(std::size_t count, Task task) : count(count), task(std::move(task)), done(count, 0), errors(count) {}

    // Takes the next index under the lock; false when none is left.
    bool take(std::size_t& index) {
        std::lock_guard lock(mutex);
        if (next >= count) return false;
        index = next++;
        // Counted under the same lock that hands out the index, so ~Run can not miss a task about
        // to start.
        ++running;
        return true;
    }

    void perform(std::size_t index, std::size_t slot) {
        std::exception_ptr error;
        try {
            task(index, slot);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            errors[index] = error;
            // Set after a throw as well; otherwise wait would block on this index for good.
            done[index] = 1;
            --running;
        }
        changed.notify_all();
    }

    const std::size_t count;
    const Task task;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    std::size_t running = 0;
    std::vector<char> done;
    std::vector<std::exception_ptr> errors;
};

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t slot = 0; slot < threads; ++slot) threads_.emplace_back([this, slot] { work(slot); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A thread busy with a job takes its remaining indices before it looks at stopping_, so join
    // can last that long.
    for (std::thread& thread : threads_) thread.join();
}

std::size_t WorkerPool::availableCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // At least 1, so that the subtraction in shared() can not wrap; with one CPU the pool has no
    // threads and wait runs each task itself.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool pool(availableCPUs() - 1);
    return pool;
}

void WorkerPool::work(std::size_t slot) {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            // The job stays queued while it is worked on, so that other threads can join it.
            job = jobs_.front();
        }
        std::size_t index = 0;
        while (job->take(index)) job->perform(index, slot);
        // Every index is handed out: the job leaves the queue (unless its Run already took it out).
        std::lock_guard lock(mutex_);
        const auto found = std::find(jobs_.begin(), jobs_.end(), job);
        if (found != jobs_.end()) jobs_.erase(found);
    }
}

WorkerPool::Run::Run(WorkerPool& pool, std::size_t count, Task task)
    : pool_(pool), job_(std::make_shared<Job>(count, std::move(task))) {
    if (count == 0 || pool.threads_.empty()) return;
    {
        std::lock_guard lock(pool.mutex_);
        pool.jobs_.push_back(job_);
    }
    pool.wake_.notify_all();
}

WorkerPool::Run::~Run() {
    {
        std::lock_guard lock(pool_.mutex_);
        const auto found = std::find(pool_.jobs_.begin(), pool_.jobs_.end(), job_);
        if (found != pool_.jobs_.end()) pool_.jobs_.erase(found);
    }
    std::unique_lock lock(job_->mutex);
    // Leaving the queue does not stop threads that already hold the job; this makes their next
    // take fail.
    job_->next = job_->count;
    // The tasks refer to the caller's state: none may outlive the Run.
    job_->changed.wait(lock, [this] { return job_->running == 0; });
}

void WorkerPool::Run::wait(std::size_t index) {
    const std::size_t callerSlot = pool_.threads_.size();
    for (;;) {
        {
            std::unique_lock lock(job_->mutex);
            if (job_->done[index]) {
                if (job_->errors[index]) std::rethrow_exception(job_->errors[index]);
                return;
            }
            // All indices are handed out and this one is not done, so another thread is running
            // it.
            if (job_->next >= job_->count) {
                job_->changed.wait(lock, [&] { return job_->done[index] != 0; });
                continue;
            }
        }
        std::size_t taken = 0;
        // Another thread may take the last index after the unlock above; take then fails and the
        // next round sleeps or returns.
        if (job_->take(taken)) job_->perform(taken, callerSlot);
    }
}

}  // namespace qivo::platform
