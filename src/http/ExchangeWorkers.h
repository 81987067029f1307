// ExchangeWorkers: the threads that run HTTP exchanges off the event loop. A thread is started
// whenever work arrives and none is idle, up to a bound, so a call waiting for the app holds only its
// own thread and never delays another request; beyond the bound work waits in order for a thread.
// Thread rules: `post` from any thread; the destructor runs what is queued, then joins every thread.
// Failures: `post` throws std::system_error only when no thread at all can be started; a job must
// not throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qivo::http {

class ExchangeWorkers {
  public:
    explicit ExchangeWorkers(std::size_t maxThreads);
    ExchangeWorkers(const ExchangeWorkers&) = delete;
    ExchangeWorkers& operator=(const ExchangeWorkers&) = delete;
    ~ExchangeWorkers();

    void post(std::function<void()> job);

  private:
    void work();

    const std::size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool closing_ = false;
};

}  // namespace qivo::http
