/*
 * Holds transcript snapshots by id and lets them go by age, by number and by text size. The map
 * and the byte total `bytes_` change together under `lock_`, so code that takes an entry out also
 * subtracts its text. Entries leaving the cache are moved into a local `dropped` vector declared
 * before the lock guard; locals die in reverse order, so the lock is released before a large text
 * is freed.
 */
#include "transcript/TranscriptSnapshotCache.h"

#include <utility>

namespace qivo {

namespace {

// A snapshot without a rendering counts as 0 bytes, and a rendering shared by two entries is
// counted for both.
std::size_t textBytes(const TranscriptSnapshot& snapshot) noexcept {
    return snapshot.rendering ? snapshot.rendering->text.size() : 0;
}

}  // namespace

TranscriptSnapshotCache::TranscriptSnapshotCache(std::size_t maxEntries, std::size_t maxBytes,
                                                 std::chrono::duration<double> lifetime, Clock now)
    : maxEntries_(maxEntries), maxBytes_(maxBytes), lifetime_(lifetime), now_(std::move(now)) {}

TranscriptSnapshotCache::TranscriptSnapshotCache()
    : TranscriptSnapshotCache(defaultMaxEntries, defaultMaxBytes, defaultLifetime,
                              [] { return std::chrono::system_clock::now(); }) {}

void TranscriptSnapshotCache::purge(Time now, std::vector<Entry>& dropped) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // An entry used exactly `lifetime` ago stays.
        if (now - it->second.used > lifetime_) {
            bytes_ -= textBytes(it->second.snapshot);
            dropped.push_back(std::move(it->second));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<TranscriptSnapshot> TranscriptSnapshotCache::snapshot(const std::string& id) {
    std::vector<Entry> dropped;
    std::lock_guard guard(lock_);
    purge(now_(), dropped);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    found->second.used = now_();
    return found->second.snapshot;
}

void TranscriptSnapshotCache::store(TranscriptSnapshot snapshot) {
    const std::size_t size = textBytes(snapshot);
    if (size > maxBytes_) return;
    std::vector<Entry> dropped;
    std::lock_guard guard(lock_);
    // Copied, because `snapshot` is moved into the map below while the eviction loop still needs
    // the id.
    const std::string id = snapshot.id;
    const Time now = now_();
    if (const auto old = entries_.find(id); old != entries_.end()) {
        bytes_ -= textBytes(old->second.snapshot);
        dropped.push_back(std::move(old->second));
        old->second = Entry{std::move(snapshot), now};
    } else {
        entries_.emplace(id, Entry{std::move(snapshot), now});
    }
    bytes_ += size;
    purge(now, dropped);
    // Each round scans the whole map for the least recently used entry other than the new one.
    // With `maxEntries` 0 the scan finds nothing, and the break ends the loop with the new entry
    // still kept.
    while (entries_.size() > maxEntries_ || bytes_ > maxBytes_) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == id) continue;
            if (oldest == entries_.end() || it->second.used < oldest->second.used) oldest = it;
        }
        if (oldest == entries_.end()) break;
        bytes_ -= textBytes(oldest->second.snapshot);
        dropped.push_back(std::move(oldest->second));
        entries_.erase(oldest);
    }
}

void TranscriptSnapshotCache::remove(const std::string& id) {
    std::vector<Entry> dropped;
    std::lock_guard guard(lock_);
    if (const auto found = entries_.find(id); found != entries_.end()) {
        bytes_ -= textBytes(found->second.snapshot);
        dropped.push_back(std::move(found->second));
        entries_.erase(found);
    }
}

std::optional<std::string> TranscriptSnapshotCache::revision(const std::string& id) {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(id);
    // Age is tested here because this call does not purge: an expired entry may still be in the
    // map.
    if (found == entries_.end() || now_() - found->second.used > lifetime_) return std::nullopt;
    return found->second.snapshot.revision;
}

std::size_t TranscriptSnapshotCache::count() {
    std::vector<Entry> dropped;
    std::lock_guard guard(lock_);
    purge(now_(), dropped);
    return entries_.size();
}

}  // namespace qivo
