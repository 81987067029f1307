// The snapshot cache hands a snapshot back only for the very bytes and key it was built from, and
// stays within its bounds.
#include "tasks/TaskSnapshotCache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qivo {
namespace {

std::shared_ptr<const TaskSnapshotCache::Snapshot> snapshot(const std::string& fields) {
    auto built = std::make_shared<TaskSnapshotCache::Snapshot>();
    built->fields = fields;
    return built;
}

TEST(TaskSnapshotCache, OnlyTheSameBytesAndKey) {
    TaskSnapshotCache cache;
    const std::string bytes = R"({"version":5,"tasks":[],"projects":[]})";
    EXPECT_EQ(cache.find(bytes, "k"), nullptr);
    const auto kept = snapshot("compact");
    cache.insert(bytes, "k", kept);
    EXPECT_EQ(cache.find(bytes, "k"), kept);

    std::string changed = bytes;
    changed[changed.size() - 3] = '}';  // same length, one byte apart
    EXPECT_EQ(cache.find(changed, "k"), nullptr);
    EXPECT_EQ(cache.find(bytes + " ", "k"), nullptr);
    EXPECT_EQ(cache.find(bytes, "other"), nullptr);
}

TEST(TaskSnapshotCache, KeyIgnoresOnlyThePageChoice) {
    const AgentJSON arguments = AgentJSON::object({{"project_id", "p"}, {"fields", "full"}});
    const std::string key = TaskSnapshotCache::key(arguments, {});
    JSONObject paged = *arguments.object();
    paged.set("cursor", "abc");
    paged.set("limit", 5);
    EXPECT_EQ(TaskSnapshotCache::key(AgentJSON(paged), {}), key);
    EXPECT_NE(TaskSnapshotCache::key(AgentJSON::object({{"project_id", "P"}, {"fields", "full"}}), {}), key);
    EXPECT_NE(TaskSnapshotCache::key(arguments, {"P"}), key);
}

TEST(TaskSnapshotCache, Bounds) {
    TaskSnapshotCache cache(2, 10);
    cache.insert("aaaa", "k", snapshot("a"));
    cache.insert("bbbb", "k", snapshot("b"));
    ASSERT_NE(cache.find("aaaa", "k"), nullptr);  // now the most recent
    cache.insert("cccc", "k", snapshot("c"));
    EXPECT_EQ(cache.find("bbbb", "k"), nullptr);
    EXPECT_NE(cache.find("aaaa", "k"), nullptr);
    EXPECT_NE(cache.find("cccc", "k"), nullptr);

    // Ten bytes in all: a third document of four pushes the oldest out, one of eleven is never kept.
    cache.insert("dddd", "k", snapshot("d"));
    EXPECT_EQ(cache.find("aaaa", "k"), nullptr);
    cache.insert(std::string(11, 'e'), "k", snapshot("e"));
    EXPECT_EQ(cache.find(std::string(11, 'e'), "k"), nullptr);
    EXPECT_NE(cache.find("dddd", "k"), nullptr);

    // The same bytes and key again replace the entry instead of taking a second place.
    const auto again = snapshot("d2");
    cache.insert("dddd", "k", again);
    EXPECT_EQ(cache.find("dddd", "k"), again);
    EXPECT_NE(cache.find("cccc", "k"), nullptr);
}

}  // namespace
}  // namespace qivo
