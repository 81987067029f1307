#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures/HeapInUse.h"
#include "json/ParserBuffers.h"
#include "mcp/JSONRPC.h"

namespace qivo::mcp {
namespace {

// An id beyond 2^53 is read again from the message text, by a parser of its own that the thread keeps.
std::string requestWithLargeId(std::size_t padding) {
    return R"({"jsonrpc":"2.0","id":9007199254740993,"method":"tools/list","params":{"pad":")" +
           std::string(padding, 'x') + R"("}})";
}

TEST(JSONRPCParserBuffers, ALargeMessageLeavesNoLargeParserBehind) {
    // The thread's parsers exist, sized for a small message.
    ASSERT_EQ(parseMessage(requestWithLargeId(10)).id->text(), "9007199254740993");
    const std::optional<std::size_t> before = test::heapInUse();
    if (!before) GTEST_SKIP() << "the allocator's figures are not glibc's";
    {
        const std::string large = requestWithLargeId(json::keptParserCapacity + (4 << 20));
        EXPECT_EQ(parseMessage(large).id->text(), "9007199254740993");
    }
    EXPECT_LT(*test::heapInUse(), *before + (1 << 20));
}

}  // namespace
}  // namespace qivo::mcp
