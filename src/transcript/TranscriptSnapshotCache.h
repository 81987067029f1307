// TranscriptSnapshotCache: the process's few renderings that agents are reading page by page, kept
// by snapshot id. An entry lives while it is used (a store or a hit) at least every `lifetime`; past
// `maxEntries` entries or `maxBytes` of rendered text the least recently used others are dropped, but
// never the entry just stored. A text larger than `maxBytes` is never kept.
// Thread rules: every operation takes the one lock for its whole run, reads the clock under it and
// calls nothing else outside the cache; snapshots come out as values that stay valid after the call.
// Failures: none (the clock must not throw).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "transcript/TranscriptSnapshot.h"

namespace qivo {

class TranscriptSnapshotCache {
  public:
    using Time = std::chrono::system_clock::time_point;
    using Clock = std::function<Time()>;

    static constexpr std::size_t defaultMaxEntries = 16;
    static constexpr std::size_t defaultMaxBytes = std::size_t{64} << 20;
    static constexpr std::chrono::seconds defaultLifetime{1800};

    TranscriptSnapshotCache(std::size_t maxEntries, std::size_t maxBytes,
                            std::chrono::duration<double> lifetime, Clock now);
    // The values start-up uses: 16 entries, 64 MiB, 1,800 s, the system clock.
    TranscriptSnapshotCache();

    // The snapshot kept under id, or none; a hit counts as a use.
    std::optional<TranscriptSnapshot> snapshot(const std::string& id);
    // Keeps the snapshot under its id (replacing an entry of that id), then enforces the limits.
    void store(TranscriptSnapshot snapshot);
    void remove(const std::string& id);
    // The transcript revision of the snapshot kept under id, without counting as a use: lets a reader
    // tell whether bytes it is about to read were already accepted once.
    std::optional<std::string> revision(const std::string& id);
    // Entries left after the expired ones are dropped.
    std::size_t count();

  private:
    struct Entry {
        TranscriptSnapshot snapshot;
        Time used;
    };
    using Entries = std::unordered_map<std::string, Entry>;
    // Moves the expired entries to `dropped`, so that their renderings are freed after the lock.
    void purge(Time now, std::vector<Entry>& dropped);

    const std::size_t maxEntries_;
    const std::size_t maxBytes_;
    const std::chrono::duration<double> lifetime_;
    const Clock now_;
    std::mutex lock_;
    Entries entries_;
    std::size_t bytes_ = 0;
};

}  // namespace qivo
