#include "library/RegistryCache.h"

#include <algorithm>

namespace qivo {

std::shared_ptr<const void> RegistrySnapshot::find(const std::string& key, std::type_index type) const {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(derived_.begin(), derived_.end(),
                                 [&](const Derived& each) { return each.key == key && each.type == type; });
    return it != derived_.end() ? it->value : nullptr;
}

void RegistrySnapshot::keep(const std::string& key, std::type_index type,
                            std::shared_ptr<const void> value) const {
    std::lock_guard lock(mutex_);
    // Another call may have made the same value meanwhile; it is equal, so either may stay.
    const auto same = [&](const Derived& each) { return each.key == key && each.type == type; };
    if (std::any_of(derived_.begin(), derived_.end(), same)) return;
    if (derived_.size() >= maxDerived) derived_.erase(derived_.begin());
    derived_.push_back({key, type, std::move(value)});
}

std::shared_ptr<const RegistrySnapshot> RegistryCache::snapshot(const std::filesystem::path& file,
                                                                std::string_view bytes, const Build& build) {
    std::shared_ptr<const Kept> kept;
    {
        std::lock_guard lock(mutex_);
        kept = kept_;
    }
    if (kept && kept->file == file && kept->bytes == bytes) return kept->snapshot;

    auto made = std::make_shared<const RegistrySnapshot>(build(bytes));
    if (bytes.size() <= maxBytes_) {
        std::shared_ptr<const Kept> next = std::make_shared<const Kept>(Kept{file, std::string(bytes), made});
        {
            std::lock_guard lock(mutex_);
            kept_.swap(next);
        }
        // The snapshot let go of here is torn down outside the lock (unless a call still holds it).
    }
    return made;
}

}  // namespace qivo
