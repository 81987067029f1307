/*
 * Measures, builds on demand and caches what is derived from one registry text. A snapshot starts
 * with either parsed meetings or rows, and its constructor spends the once flag of the half it was
 * given, so only the other half can still be made lazily. Each lazy step adds to the footprint,
 * which the cache checks against its budget at the next look. The cache pairs a strong pointer
 * with a weak one, so a snapshot over budget can still be found while a caller holds it.
 */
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
            // A capacity up to 15 is taken to fit inside the string object, already counted with
            // its slot; a capacity of 30 adds 31, the terminator included.
            if (text->capacity() > 15) total += text->capacity() + 1;
        } else if (const JSONArray* items = each->array()) {
            // Only spare slots count here, as each item adds its own when popped: capacity 8 with
            // 5 items adds 3 now and 5 later.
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

RegistrySnapshot::RegistrySnapshot(std::filesystem::path file, std::string bytes, Meetings meetings)
    : file_(std::move(file)), bytes_(std::move(bytes)), meetings_(std::move(meetings)) {
    // Spends the flag, so meetings() does not call parse_, which is empty in a snapshot made this
    // way.
    std::call_once(meetingsMade_, [] {});
    std::size_t footprint = bytes_.capacity() + meetings_.capacity() * sizeof(AgentJSON);
    // The slots are already in the capacity term, so each meeting adds only what lies beyond its
    // own.
    for (const AgentJSON& meeting : meetings_) footprint += footprintOf(meeting) - sizeof(AgentJSON);
    footprint_ = footprint;
}

RegistrySnapshot::RegistrySnapshot(std::filesystem::path file, std::string bytes, MeetingRows rows,
                                   Parse parse)
    : file_(std::move(file)), bytes_(std::move(bytes)), parse_(std::move(parse)), rows_(std::move(rows)) {
    std::call_once(rowsMade_, [] {});
    rowsReady_ = true;
    footprint_ = bytes_.capacity() + rows_->footprint();
}

const RegistrySnapshot::Meetings& RegistrySnapshot::meetings() const {
    // Concurrent first callers wait for one parse; if it throws, the flag stays unset and the next
    // call tries again.
    std::call_once(meetingsMade_, [this] {
        meetings_ = parse_(bytes_);
        std::size_t added = meetings_.capacity() * sizeof(AgentJSON);
        for (const AgentJSON& meeting : meetings_) added += footprintOf(meeting) - sizeof(AgentJSON);
        footprint_ += added;
    });
    return meetings_;
}

const MeetingRows& RegistrySnapshot::rows() const {
    std::call_once(rowsMade_, [this] {
        rows_ = MeetingRows::ofMeetings(meetings(), nullptr);
        footprint_ += rows_->footprint();
        // Stored last: a thread that reads true in madeRows() then also sees the finished rows_.
        rowsReady_.store(true, std::memory_order_release);
    });
    return *rows_;
}

std::shared_ptr<const void> RegistrySnapshot::find(const std::string& key, std::type_index type) const {
    std::lock_guard lock(mutex_);
    // The type must match too, because the templates cast the result back without a check.
    const auto it = std::find_if(derived_.begin(), derived_.end(),
                                 [&](const Derived& each) { return each.key == key && each.type == type; });
    return it != derived_.end() ? it->value : nullptr;
}

void RegistrySnapshot::keep(const std::string& key, std::type_index type, std::shared_ptr<const void> value,
                            bool handedOn) const {
    std::lock_guard lock(mutex_);
    // Another call may have made the same value meanwhile; it is equal, so either may stay.
    const auto same = [&](const Derived& each) { return each.key == key && each.type == type; };
    if (std::any_of(derived_.begin(), derived_.end(), same)) return;
    if (derived_.size() >= maxDerived) derived_.erase(derived_.begin());
    derived_.push_back({key, type, std::move(value), handedOn});
}

std::shared_ptr<const void> RegistrySnapshot::takeInherited(const std::string& key,
                                                            std::type_index type) const {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(inherited_.begin(), inherited_.end(),
                                 [&](const Derived& each) { return each.key == key && each.type == type; });
    if (it == inherited_.end()) return nullptr;
    std::shared_ptr<const void> value = std::move(it->value);
    inherited_.erase(it);
    return value;
}

void RegistrySnapshot::inherit(const RegistrySnapshot& earlier) {
    std::lock_guard lock(earlier.mutex_);
    // Only derived_ is copied, so a value earlier inherited but did not take over goes no further.
    for (const Derived& each : earlier.derived_) {
        if (each.handedOn) inherited_.push_back(each);
    }
}

std::shared_ptr<const RegistrySnapshot> RegistryCache::latest() {
    // Declared before the lock, so it is destroyed after the unlock; until then it keeps the
    // snapshot alive for latest_.lock() below.
    std::shared_ptr<const RegistrySnapshot> dropped;
    std::lock_guard lock(mutex_);
    if (kept_ && kept_->footprint() > memoryBudget_) {
        latest_ = kept_;
        dropped.swap(kept_);
    }
    return kept_ ? kept_ : latest_.lock();
}

std::shared_ptr<const RegistrySnapshot> RegistryCache::snapshot(const std::filesystem::path& file,
                                                                std::string bytes, const Build& build) {
    std::shared_ptr<const RegistrySnapshot> latest = this->latest();
    if (latest && latest->file() == file && latest->bytes() == bytes) return latest;

    // No lock is held here, so two threads may build at once and the later to finish is kept; the
    // local latest keeps the raw pointer valid meanwhile.
    std::shared_ptr<const RegistrySnapshot> made = build(file, std::move(bytes), latest.get());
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
