// The worker pool: every index of a Run runs once, `wait` throws again what its task threw, and a Run
// that ends early hands out nothing more but still waits for the tasks under way, whose state belongs
// to the Run's caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/WorkerPool.h"

namespace qivo::platform {
namespace {

using namespace std::chrono_literals;

struct OddFailure {
    std::size_t index;
};

TEST(WorkerPool, WaitThrowsAgainWhatItsTaskThrew) {
    for (const std::size_t threads : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(threads);
        WorkerPool pool(threads);
        constexpr std::size_t count = 40;
        std::vector<std::atomic<int>> runs(count);
        WorkerPool::Run run(pool, count, [&](std::size_t index, std::size_t slot) {
            ASSERT_LT(slot, pool.slots());
            ++runs[index];
            if (index % 10 == 3) throw std::runtime_error("task " + std::to_string(index));
            if (index % 10 == 7) throw OddFailure{index};
        });
        for (std::size_t index = 0; index < count; ++index) {
            SCOPED_TRACE(index);
            if (index % 10 == 3) {
                try {
                    run.wait(index);
                    ADD_FAILURE() << "no exception";
                } catch (const std::runtime_error& error) {
                    EXPECT_EQ(std::string(error.what()), "task " + std::to_string(index));
                }
            } else if (index % 10 == 7) {
                try {
                    run.wait(index);
                    ADD_FAILURE() << "no exception";
                } catch (const OddFailure& failure) {
                    EXPECT_EQ(failure.index, index);
                }
            } else {
                EXPECT_NO_THROW(run.wait(index));
            }
            // Waiting again gives the same outcome; the task does not run twice.
            if (index % 10 == 3) {
                EXPECT_THROW(run.wait(index), std::runtime_error);
            }
        }
        for (std::size_t index = 0; index < count; ++index) EXPECT_EQ(runs[index], 1) << index;
    }
}

// What a task under way sees of the Run that started it; kept outside the Run.
struct Witness {
    std::mutex mutex;
    std::condition_variable changed;
    bool taskStarted = false;
    bool runEnded = false;
    bool runEndedWhileTaskRan = false;
    std::atomic<int> tasks{0};
};

TEST(WorkerPool, ARunEndingEarlyWaitsForItsTasksUnderWay) {
    WorkerPool pool(1);
    Witness witness;
    std::promise<void> started;
    std::thread caller([&] {
        {
            WorkerPool::Run run(pool, 2, [&](std::size_t, std::size_t) {
                ++witness.tasks;
                std::unique_lock lock(witness.mutex);
                witness.taskStarted = true;
                witness.changed.notify_all();
                // Gives a Run that does not wait every chance to end under this task; one that waits
                // cannot end before the task does, so this wait runs out.
                witness.runEndedWhileTaskRan =
                    witness.changed.wait_for(lock, 200ms, [&] { return witness.runEnded; });
            });
            std::unique_lock lock(witness.mutex);
            witness.changed.wait(lock, [&] { return witness.taskStarted; });
        }  // ends before the caller ever waited for an index
        std::lock_guard lock(witness.mutex);
        witness.runEnded = true;
        witness.changed.notify_all();
    });
    caller.join();
    EXPECT_FALSE(witness.runEndedWhileTaskRan);
    EXPECT_EQ(witness.tasks, 1) << "no index is handed out once the Run has ended";
}

TEST(WorkerPool, RunsAtTheSameTimeShareThePool) {
    WorkerPool pool(2);
    std::vector<std::thread> callers;
    std::vector<std::size_t> sums(6, 0);
    for (std::size_t c = 0; c < sums.size(); ++c) {
        callers.emplace_back([&, c] {
            std::vector<std::size_t> values(500, 0);
            WorkerPool::Run run(pool, values.size(),
                                [&](std::size_t index, std::size_t) { values[index] = index * c; });
            for (std::size_t index = 0; index < values.size(); ++index) {
                run.wait(index);
                sums[c] += values[index];
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    for (std::size_t c = 0; c < sums.size(); ++c) EXPECT_EQ(sums[c], c * 499 * 500 / 2);
}

}  // namespace
}  // namespace qivo::platform
