// Memory of the real binary over stdio after a large result made of many small values: a forwarded
// read whose reply the bridge peer makes of tens of thousands of small objects, over a megabyte of
// text. Once the answer is out and the helper is idle, what the result took is given back to the
// system, so the resident set falls back near where it stood before.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "StdioSession.h"
#include "fixtures/ProcessStatus.h"

namespace qivo::test {
namespace {

using test::statusField;

std::string callLine(int id, const std::string& tool) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
           tool + R"(","arguments":{"request_id":"r"}}})" + "\n";
}

TEST(MemoryReleaseEndToEnd, AfterALargeResultOfSmallValuesTheIdleHelperGivesTheMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
    LibraryBuilder library;
    library.allowEverything();
    JSONArray jobs;
    for (int i = 0; i < 60000; ++i)
        jobs.push_back(AgentJSON::object({{"n", i}, {"s", "v" + std::to_string(i % 97)}}));
    const AgentJSON result = AgentJSON::object({{"jobs", std::move(jobs)}});
    ASSERT_GT(result.text().size(), 1100000U);
    const auto script = library.supportFile(
        "script.json",
        AgentJSON::object({{"qivo_get_merge_job", AgentJSON::object({{"result", result}})}}).text());
    BridgePeer app(library, {"--script", script.string()});
    StdioSession session(library);
    ChildProcess& helper = session.process();

    // A small call first, so that code and the first allocations are resident before the baseline.
    helper.write(callLine(0, "qivo_get_status"));
    ASSERT_TRUE(helper.readLine());
    const long before = statusField(helper.pid(), "VmRSS");
    helper.write(callLine(1, "qivo_get_merge_job"));
    ASSERT_TRUE(helper.readLine(std::chrono::seconds(60)));
    const long peak = statusField(helper.pid(), "VmHWM");
    const long grown = peak - before;
    ASSERT_GT(grown, 8 * 1024) << "kB: too little growth for the test to show anything";

    // What the answer took is given back as soon as it is out, not when an idle thread would end
    // (seconds later, longer than this patience).
    long after = statusField(helper.pid(), "VmRSS");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (after - before > grown / 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        after = statusField(helper.pid(), "VmRSS");
    }
    EXPECT_LE(after - before, grown / 2)
        << "idle before " << before << " kB, peak " << peak << " kB, idle after " << after << " kB";
}

}  // namespace
}  // namespace qivo::test
