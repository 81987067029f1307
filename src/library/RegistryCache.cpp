#include "library/RegistryCache.h"

#include <algorithm>

namespace qivo {

std::size_t footprintOf(const AgentJSON& value) {
    // A work list, not recursion: parsed values may nest deeply.
    std::size_t total = 0;
    std::vector<const AgentJSON*> pending{&value};
    while (!pending.empty()) {
        const AgentJSON* each = pending.back();
        pending.pop_back();
        total += sizeof(AgentJSON);
        if (const std::string* text = each->string()) {
            if (text->capacity() > 15) total += text->capacity() + 1;
        } else if (const JSONArray* items = each->array()) {
            total += (items->capacity() - items->size()) * sizeof(AgentJSON);
            for (const AgentJSON& item : *items) pending.push_back(&item);
        } else if (const JSONObject* members = each->object()) {
            for (const auto& [key, member] : *members) {
                total += sizeof(JSONObject::Member) - sizeof(AgentJSON);
                if (key.capacity() > 15) total += key.capacity() + 1;
                pending.push_back(&member);
            }
        }
    }
    return total;
}

RegistrySnapshot::RegistrySnapshot(std::filesystem::path file, std::string bytes,
                                   std::vector<AgentJSON> meetings)
    : file_(std::move(file)), bytes_(std::move(bytes)), meetings_(std::move(meetings)) {
    footprint_ = bytes_.capacity() + meetings_.capacity() * sizeof(AgentJSON);
    for (const AgentJSON& meeting : meetings_) footprint_ += footprintOf(meeting) - sizeof(AgentJSON);
}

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

std::shared_ptr<const RegistrySnapshot> RegistryCache::latest() {
    std::lock_guard lock(mutex_);
    return kept_ ? kept_ : latest_.lock();
}

std::shared_ptr<const RegistrySnapshot> RegistryCache::snapshot(const std::filesystem::path& file,
                                                                std::string_view bytes, const Build& build) {
    std::shared_ptr<const RegistrySnapshot> latest = this->latest();
    if (latest && latest->file() == file && latest->bytes() == bytes) return latest;

    auto made = std::make_shared<const RegistrySnapshot>(file, std::string(bytes), build(bytes));
    std::shared_ptr<const RegistrySnapshot> next = made->footprint() <= memoryBudget_ ? made : nullptr;
    {
        std::lock_guard lock(mutex_);
        kept_.swap(next);
        latest_ = made;
    }
    // The snapshot let go of here is torn down outside the lock (unless a call still holds it).
    return made;
}

}  // namespace qivo
