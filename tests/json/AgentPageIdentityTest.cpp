/*
 * Compares the digest of AgentPage::IdentityStream, which takes rows piece by piece, with
 * AgentPage::identity over the same rows held in a list. The two must agree wherever rows fall
 * against the stream's internal batches, whether rows come singly or already joined, and after a
 * stream is copied halfway. Row sizes are chosen to land on, around and far beyond a batch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/AgentPage.h"

namespace qivo {
namespace {

// Rows whose texts are `sizes` bytes long, give or take the few bytes of the object around them.
JSONArray rowsOfSizes(const std::vector<std::size_t>& sizes) {
    JSONArray rows;
    // A size counts just the filler: size 3 in the first row gives {"i":0,"s":"aaa"}, 17 bytes.
    // The index and the changing letter keep rows distinct, so a lost, doubled or swapped row
    // changes the digest.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        rows.push_back(
            AgentJSON::object({{"i", i}, {"s", std::string(sizes[i], static_cast<char>('a' + i % 26))}}));
    }
    return rows;
}

std::vector<std::size_t> repeated(std::size_t count, std::size_t size) {
    return std::vector<std::size_t>(count, size);
}

const AgentJSON arguments = AgentJSON::object({{"cursor", "c"}, {"limit", 5}, {"project_id", "P"}});

void addAll(AgentPage::IdentityStream& stream, const JSONArray& rows, std::size_t from = 0) {
    for (std::size_t i = from; i < rows.size(); ++i) stream.addRow(rows[i].text());
}

TEST(AgentPageIdentityStream, GivesTheIdentityOfTheSameRows) {
    // 16 KiB, the batch size that the cases are built around. If the stream's own batch size
    // changes, this has to follow, or the boundary cases stop testing boundaries.
    constexpr std::size_t batch = std::size_t{16} << 10;
    const struct {
        const char* name;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"no rows", {}},
        {"one row", {3}},
        {"an empty text", {0, 0}},
        {"small rows over many batches", repeated(3000, 20)},
        {"rows that end on and around a batch", {batch - 40, 20, batch - 30, batch, 5, batch + 1}},
        {"rows larger than a batch between small ones", {7, 3 * batch, 1, 2 * batch + 17, 9}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const JSONArray rows = rowsOfSizes(each.sizes);
        AgentPage::IdentityStream stream(arguments, "ctx");
        addAll(stream, rows);
        EXPECT_EQ(stream.rows(), rows.size());
        EXPECT_EQ(stream.digest(), AgentPage::identity(rows, arguments, "ctx"));
        // The query leaves out "cursor" and "limit", as the identity does.
        EXPECT_EQ(stream.digest(),
                  AgentPage::identity(rows, AgentJSON::object({{"project_id", "P"}}), "ctx"));
    }
}

TEST(AgentPageIdentityStream, RowsJoinedAheadHashAsRowsOneByOne) {
    const JSONArray rows = rowsOfSizes({5, 20000, 7, 8, 16000, 900, 1, 2});
    // Runs of rows, empty ones among them, that fall inside and across the batches.
    for (const std::size_t run : {std::size_t{1}, std::size_t{2}, std::size_t{3}, rows.size()}) {
        SCOPED_TRACE(run);
        AgentPage::IdentityStream stream(arguments, "ctx");
        // An empty run must leave no trace, neither a row nor a separator, even ahead of the first
        // row. The same call after each run checks this between rows and at the end.
        stream.addJoinedRows("", 0);
        for (std::size_t begin = 0; begin < rows.size(); begin += run) {
            const std::size_t end = std::min(begin + run, rows.size());
            std::string joined;
            // Commas go between the rows of a run but not around it; the stream has to supply the
            // one between runs. A run length of 3 splits the eight rows into 3, 3 and 2.
            for (std::size_t i = begin; i < end; ++i) joined += (i > begin ? "," : "") + rows[i].text();
            stream.addJoinedRows(joined, end - begin);
            stream.addJoinedRows("", 0);
        }
        EXPECT_EQ(stream.rows(), rows.size());
        EXPECT_EQ(stream.digest(), AgentPage::identity(rows, arguments, "ctx"));
    }
}

TEST(AgentPageIdentityStream, ACopyForksTheRowsSoFar) {
    const JSONArray rows = rowsOfSizes({30, 40000, 20, 16000, 16000, 5});
    const JSONArray other = rowsOfSizes({1, 2, 3, 50000});
    for (std::size_t cut = 0; cut <= rows.size(); ++cut) {
        SCOPED_TRACE(cut);
        AgentPage::IdentityStream stream(arguments, "ctx");
        for (std::size_t i = 0; i < cut; ++i) stream.addRow(rows[i].text());
        // The copy is made before the digest is taken, and both streams then go on with different
        // rows. Batch state shared between them would spoil at least one of the digests. The cuts
        // run from no rows to all of them.
        AgentPage::IdentityStream fork = stream;
        const std::string atCut = stream.digest();

        addAll(stream, rows, cut);
        JSONArray forked(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(cut));
        forked.insert(forked.end(), other.begin(), other.end());
        addAll(fork, other);

        EXPECT_EQ(stream.digest(), AgentPage::identity(rows, arguments, "ctx"));
        EXPECT_EQ(fork.digest(), AgentPage::identity(forked, arguments, "ctx"));
        EXPECT_EQ(fork.rows(), cut + other.size());
        // A digest taken on the way does not change what follows.
        EXPECT_EQ(atCut, AgentPage::identity(std::span(rows).first(cut), arguments, "ctx"));

        // Assignment over a stream that already holds rows must replace its whole state, not add
        // to it.
        fork = stream;
        EXPECT_EQ(fork.digest(), stream.digest());
    }
}

TEST(AgentPageIdentityStream, AQueryWithoutTextHasTheEmptyIdentity) {
    // NaN has no JSON text, so the query cannot be hashed. Both ways then answer with an empty
    // string instead of throwing, however many rows follow.
    const AgentJSON unwritable = AgentJSON::object({{"x", std::numeric_limits<double>::quiet_NaN()}});
    const JSONArray rows = rowsOfSizes({4, 5});
    AgentPage::IdentityStream stream(unwritable, "ctx");
    addAll(stream, rows);
    EXPECT_EQ(stream.digest(), "");
    EXPECT_EQ(AgentPage::identity(rows, unwritable, "ctx"), "");
}

}  // namespace
}  // namespace qivo
