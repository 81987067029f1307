/*
 * Keeps built snapshots in a small list ordered by last use, matched on the key and the whole
 * document text. A caller makes the key, asks find, and on a miss hands its own build to insert.
 * The mutex guards the list and bytes_, which stays the sum of the entries' document sizes.
 */
#include "tasks/TaskSnapshotCache.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "json/AgentPage.h"

namespace qivo {

TaskSnapshotCache::TaskSnapshotCache(std::size_t maxEntries, std::size_t maxBytes)
    : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

std::string TaskSnapshotCache::key(const AgentJSON& arguments, const std::set<std::string>& scope) {
    // A set iterates in sorted order, so equal scopes give equal key text.
    JSONArray projects(scope.begin(), scope.end());
    return AgentJSON::object(
               {{"query", AgentPage::query(arguments)}, {"scope", AgentJSON(std::move(projects))}})
        .text();
}

std::shared_ptr<const TaskSnapshotCache::Snapshot> TaskSnapshotCache::find(std::string_view bytes,
                                                                           std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.key == key && entry.bytes == bytes;
    });
    if (found == entries_.end()) return nullptr;
    // With entries A B C D, a hit on C gives C A B D; found no longer marks the hit, hence front()
    // below.
    std::rotate(entries_.begin(), found, std::next(found));
    return entries_.front().snapshot;
}

void TaskSnapshotCache::insert(std::string bytes, std::string key, std::shared_ptr<const Snapshot> snapshot) {
    if (maxEntries_ == 0 || bytes.size() > maxBytes_) return;
    // Declared before the lock: dropped snapshots are freed after it is released.
    std::vector<Entry> dropped;
    std::lock_guard lock(mutex_);
    // Another call may have built the same snapshot meanwhile; keep one.
    const auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.key == key && entry.bytes == bytes;
    });
    if (same != entries_.end()) {
        bytes_ -= same->bytes.size();
        dropped.push_back(std::move(*same));
        entries_.erase(same);
    }
    bytes_ += bytes.size();
    entries_.insert(entries_.begin(), Entry{std::move(bytes), std::move(key), std::move(snapshot)});
    // The size check at the top means the new entry alone fits both bounds, so this stops before
    // dropping it.
    while (entries_.size() > maxEntries_ || bytes_ > maxBytes_) {
        bytes_ -= entries_.back().bytes.size();
        dropped.push_back(std::move(entries_.back()));
        entries_.pop_back();
    }
}

}  // namespace qivo
