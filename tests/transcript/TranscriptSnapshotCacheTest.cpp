/*
 * Drives the snapshot cache through stores, lookups and removals, and checks what is left after
 * expiry, after eviction by entry count or text bytes, and after use from several threads.
 * ManualCache supplies a clock that moves only when a test adds to it, so age and recency are
 * exact. A lookup counts as a use, so the lookups in a test decide what a later store evicts.
 */
#include "transcript/TranscriptSnapshotCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qivo {
namespace {

using namespace std::chrono_literals;

// A cache on a clock that the test moves by hand.
struct ManualCache {
    // The clock lambda holds this, so a ManualCache must not be copied or moved. now is declared
    // before cache so that it is set before the cache can read it.
    explicit ManualCache(std::size_t maxEntries = 16, std::size_t maxBytes = 1000)
        : cache(maxEntries, maxBytes, 1800s, [this] { return now; }) {}
    TranscriptSnapshotCache::Time now{std::chrono::hours(1000)};
    TranscriptSnapshotCache cache;
};

TranscriptSnapshot snapshotOf(const std::string& id, std::size_t textBytes = 10) {
    auto rendering = std::make_shared<TranscriptText::Rendering>();
    rendering->text.assign(textBytes, 'x');
    rendering->count = textBytes;
    return TranscriptSnapshot{id, "q", "r", "s", std::move(rendering), "f"};
}

TEST(TranscriptSnapshotCache, ExpiresOnlyAfterTheLifetimeSinceLastUse) {
    ManualCache c;
    c.cache.store(snapshotOf("a"));
    c.now += 1800s;
    ASSERT_TRUE(c.cache.snapshot("a"));  // exactly the lifetime: still there, and used again now
    // The limit is strict: an age of exactly 1800 s is a hit, 1 ms more is a miss, and after the
    // miss the entry is no longer counted.
    c.now += 1800s + 1ms;
    EXPECT_FALSE(c.cache.snapshot("a"));
    EXPECT_EQ(c.cache.count(), 0u);
}

TEST(TranscriptSnapshotCache, EvictsTheLeastRecentlyUsedOtherEntry) {
    ManualCache c;
    for (int i = 0; i < 16; ++i) {
        c.cache.store(snapshotOf("s" + std::to_string(i)));
        // The step keeps entries from tying for the oldest: s0 to s15 are stored at 0 to 15 s, the
        // lookup moves s0 to 16 s, and s1 is then the one to go.
        c.now += 1s;
    }
    ASSERT_TRUE(c.cache.snapshot("s0"));  // now the most recently used
    c.now += 1s;
    c.cache.store(snapshotOf("s16"));
    EXPECT_EQ(c.cache.count(), 16u);
    EXPECT_TRUE(c.cache.snapshot("s0"));
    EXPECT_FALSE(c.cache.snapshot("s1"));
    EXPECT_TRUE(c.cache.snapshot("s16"));
}

TEST(TranscriptSnapshotCache, KeepsRenderedTextWithinTheByteLimit) {
    ManualCache c(16, 100);
    // A text over the byte limit by itself is not kept at all, while the entry limit spares the
    // newest entry even at 0.
    c.cache.store(snapshotOf("too-big", 101));
    EXPECT_EQ(c.cache.count(), 0u);

    c.cache.store(snapshotOf("a", 40));
    c.now += 1s;
    c.cache.store(snapshotOf("b", 40));
    c.now += 1s;
    c.cache.store(snapshotOf("c", 40));  // 120 bytes: the oldest other goes
    EXPECT_FALSE(c.cache.snapshot("a"));
    EXPECT_TRUE(c.cache.snapshot("b"));
    EXPECT_TRUE(c.cache.snapshot("c"));

    c.now += 1s;
    c.cache.store(snapshotOf("whole", 100));  // fits alone: every other entry goes
    EXPECT_EQ(c.cache.count(), 1u);
    EXPECT_TRUE(c.cache.snapshot("whole"));

    c.cache.store(snapshotOf("whole", 20));  // a store of the same id replaces it, bytes and all
    // 20 + 80 is exactly the limit of 100, so both stay. If the replaced 100 bytes still counted,
    // this store would have to evict.
    c.cache.store(snapshotOf("d", 80));
    EXPECT_EQ(c.cache.count(), 2u);
}

TEST(TranscriptSnapshotCache, KeepsTheSnapshotJustStoredEvenWithNoRoomForEntries) {
    ManualCache c(0);
    c.cache.store(snapshotOf("a"));
    EXPECT_EQ(c.cache.count(), 1u);
    c.cache.store(snapshotOf("b"));
    EXPECT_FALSE(c.cache.snapshot("a"));
    EXPECT_TRUE(c.cache.snapshot("b"));
    c.cache.remove("b");
    EXPECT_EQ(c.cache.count(), 0u);
}

TEST(TranscriptSnapshotCache, HandsOutCopiesThatOutliveTheEntry) {
    ManualCache c;
    c.cache.store(snapshotOf("a", 7));
    // The copy shares ownership of the rendering through its shared_ptr, so removing the entry
    // does not free the text.
    const std::optional<TranscriptSnapshot> copy = c.cache.snapshot("a");
    c.cache.remove("a");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->rendering->text, "xxxxxxx");
}

TEST(TranscriptSnapshotCache, ConcurrentStoresOfOneIdLeaveOneEntry) {
    TranscriptSnapshotCache cache(4, 1 << 20, 1800s, [] { return std::chrono::system_clock::now(); });
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 200; ++i) {
                cache.store(snapshotOf("same", static_cast<std::size_t>(t + 1)));
                // Nine ids compete for four places, so another thread may evict the entry between
                // the store and this lookup, and a miss is allowed.
                if (const auto hit = cache.snapshot("same")) {
                    EXPECT_EQ(hit->id, "same");
                }
                cache.store(snapshotOf("other" + std::to_string(t)));
            }
        });
    }
    // Destroying a jthread joins it, so the count is read after the last store.
    threads.clear();
    EXPECT_LE(cache.count(), 4u);
}

}  // namespace
}  // namespace qivo
