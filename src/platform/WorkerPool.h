// WorkerPool: the process's threads for work that is split across the cores (the search scan). One
// pool for the process, one thread less than the CPUs the process may run on: the caller of a Run
// works too. Calls at the same time share the threads; each Run hands out its indices in order, and
// its caller waits for them one by one, taking indices itself while it waits.
// Thread rules: any thread may start a Run; a Run belongs to the thread that started it. Work given to
// a Run must not wait on other work of the pool.
// Failures: what a task throws is kept and thrown again by `wait` for that index; a Run that ends
// early (an exception, a cancelled call) hands out no more indices and waits for the tasks under way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qivo::platform {

class WorkerPool {
  public:
    // task(index, slot): slot is below slots() and never used by two threads of one Run at once.
    using Task = std::function<void(std::size_t index, std::size_t slot)>;

    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Sized to the CPUs of the process's affinity mask, started at first use.
    static WorkerPool& shared();
    // The CPUs this process may run on.
    static std::size_t availableCPUs();

    // The pool's threads and the caller.
    std::size_t slots() const noexcept { return threads_.size() + 1; }

    class Run;

  private:
    struct Job;
    void work(std::size_t slot);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class WorkerPool::Run {
  public:
    Run(WorkerPool& pool, std::size_t count, Task task);
    // Hands out no more indices and waits until no task of this Run is under way.
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Returns once task(index) has ended, running other indices on this thread meanwhile; throws what
    // that task threw.
    void wait(std::size_t index);

  private:
    WorkerPool& pool_;
    std::shared_ptr<Job> job_;
};

}  // namespace qivo::platform
