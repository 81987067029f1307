// KeptObjects: objects with large buffers (a parser, a read buffer) kept between calls so that the
// next caller reuses their pages instead of faulting them in afresh. At most `most` are kept; a caller
// gives back only what is still worth keeping (not grown past its own bound).
// Thread rules: borrow and giveBack from any thread (one mutex); an object belongs to its borrower.
// Failures: std::bad_alloc only.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qivo::platform {

template <typename T>
class KeptObjects {
  public:
    explicit KeptObjects(std::size_t most) : most_(most) {}

    // A kept object, or a new one when none is kept.
    std::unique_ptr<T> borrow() {
        {
            std::lock_guard lock(mutex_);
            if (!kept_.empty()) {
                std::unique_ptr<T> object = std::move(kept_.back());
                kept_.pop_back();
                return object;
            }
        }
        return std::make_unique<T>();
    }

    // Keeps the object when there is room; otherwise it is freed.
    void giveBack(std::unique_ptr<T> object) {
        std::lock_guard lock(mutex_);
        if (kept_.size() < most_) kept_.push_back(std::move(object));
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> kept_;
    std::size_t most_;
};

}  // namespace qivo::platform
