// TaskSnapshotCache: the last few task project snapshots, each kept with the exact tasks.json bytes
// and the query it was built from, so that paging through an unchanged document parses and hashes it
// once instead of once per page. The document is still read on every call; a snapshot is reused only
// when this call read the very same bytes for the same query and scope, which a fresh build would
// turn into the very same snapshot.
// Thread rules: internally locked by one mutex, held only to compare and replace entries; snapshots
// are handed out as shared immutable values, so pages are cut outside the lock.
// Failures: none of its own (memory exhaustion aside).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/AgentJSON.h"
#include "tasks/TaskProjectSnapshot.h"

namespace qivo {

class TaskSnapshotCache {
  public:
    static constexpr std::size_t defaultEntries = 4;
    // Document bytes kept, all entries together; a larger document is never kept. A snapshot takes
    // a few times its document's size again, and 10,000 tasks are about 5 MB.
    static constexpr std::size_t defaultBytes = std::size_t{16} << 20;

    using Snapshot = TaskProjectSnapshot::Snapshot;

    explicit TaskSnapshotCache(std::size_t maxEntries = defaultEntries, std::size_t maxBytes = defaultBytes);

    // All a snapshot depends on besides the document: the arguments without "cursor" and "limit"
    // (which only choose the page), and the scope.
    static std::string key(const AgentJSON& arguments, const std::set<std::string>& scope);

    // The snapshot built from exactly these bytes under this key, or null.
    std::shared_ptr<const Snapshot> find(std::string_view bytes, std::string_view key);
    // Keeps the snapshot as the most recent entry, dropping the least recently used ones beyond the
    // bounds.
    void insert(std::string bytes, std::string key, std::shared_ptr<const Snapshot> snapshot);

  private:
    struct Entry {
        std::string bytes;
        std::string key;
        std::shared_ptr<const Snapshot> snapshot;
    };

    std::size_t maxEntries_;
    std::size_t maxBytes_;
    std::mutex mutex_;
    std::vector<Entry> entries_;  // most recent first
    std::size_t bytes_ = 0;
};

}  // namespace qivo
