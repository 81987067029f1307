// The live journal at its edges: what "has_more" says once a page is full and only a line still being
// written follows, and a meeting that leaves the connection while its journal is being read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/FileEvents.h"
#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentFailure.h"
#include "live/LiveJournalReader.h"
#include "platform/Files.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::FileEvents;
using test::LibraryBuilder;

const std::string session = test::meetingA;
const std::string projectP = test::projectA;
const std::string projectQ = "7E9A1B3C-2D4F-4A6B-8C0D-E1F2A3B4C5D6";

std::string lines(int from, int to) {
    std::string bytes;
    for (int i = from; i < to; ++i) {
        bytes +=
            AgentJSON::object({{"text", "line " + std::to_string(i)}, {"startTime", i}, {"endTime", i + 1}})
                .text() +
            "\n";
    }
    return bytes;
}

class LiveJournalEdges : public ::testing::Test {
  protected:
    LiveJournalEdges() { builder.addMeeting({.id = session, .projectID = projectP}); }

    AgentJSON read(JSONObject arguments, bool snapshot = false) const {
        arguments.set("session_id", session);
        return LiveJournalReader(library).read(AgentJSON(std::move(arguments)), snapshot);
    }

    LibraryBuilder builder;
    LocalLibrary library = builder.library({projectP});
};

TEST_F(LiveJournalEdges, AFullPageBeforeALineStillBeingWrittenHasNoMore) {
    const std::string partial = R"({"text":"not yet)";
    const std::string longPartial(platform::PieceReader::pieceSize * 2 + 11, 'x');
    const struct {
        const char* description;
        std::string bytes;
        int limit;
        bool afterFirstLine;
        std::size_t events;
        bool hasMore;
    } rows[] = {
        {"a full page, then a line without its line feed", lines(0, 3) + partial, 3, false, 3, false},
        {"the same page from a cursor", lines(0, 3) + partial, 2, true, 2, false},
        {"a full page, then an unfinished line longer than a read piece", lines(0, 3) + longPartial, 3, false,
         3, false},
        {"a full page, then only its last line feed", lines(0, 3), 3, false, 3, false},
        {"a committed line after the page", lines(0, 4) + partial, 3, false, 3, true},
        {"an empty committed line after the page counts", lines(0, 3) + "\n" + partial, 3, false, 3, true},
        {"a page that is not full", lines(0, 3) + partial, 50, false, 3, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        builder.sidecar(session, "transcript.jsonl", row.bytes);
        JSONObject arguments{{"limit", row.limit}};
        if (row.afterFirstLine) {
            const AgentJSON first = read({{"limit", 1}});
            arguments.set("after_cursor", first["next_cursor"]);
        }
        for (const bool snapshot : {false, true}) {
            if (snapshot && row.afterFirstLine) continue;
            const AgentJSON page = read(arguments, snapshot);
            EXPECT_EQ(page["events"].array()->size(), row.events);
            EXPECT_EQ(page["has_more"], AgentJSON(row.hasMore));
        }
    }
}

// The meeting leaves the connection's projects once the reader is inside the journal. The kernel's
// queue of file events tells whether the reader opened the registry again after that: then the page
// must not be given out.
TEST_F(LiveJournalEdges, AMeetingThatLeavesWhileItsJournalIsReadIsNotFound) {
    // One long line, so that reading the journal takes a while.
    const std::string text(8u << 20, 'w');
    const fs::path journal =
        builder.sidecar(session, "transcript.jsonl",
                        AgentJSON::object({{"text", text}, {"startTime", 0}, {"endTime", 1}}).text() + "\n");
    FileEvents events;
    const int registryFolder = events.watch(builder.support(), IN_OPEN | IN_MOVED_TO);
    const int journalFolder = events.watch(journal.parent_path(), IN_ACCESS);
    const std::string registryName = builder.registryPath().filename().string();
    const std::string journalName = journal.filename().string();

    bool raced = false;
    for (int trial = 0; trial < 20 && !raced; ++trial) {
        SCOPED_TRACE(trial);
        builder.updateEntry(session, [](JSONObject& entry) { entry.set("projectID", projectP); });
        events.drain();
        std::optional<AgentJSON> page;
        std::optional<AgentFailure> failure;
        std::thread reader([&] {
            try {
                page = read({{"limit", 1}});
            } catch (const AgentFailure& error) {
                failure = error;
            }
        });
        ASSERT_TRUE(events.awaitEvent(journalFolder, IN_ACCESS, journalName));
        builder.updateEntry(session, [](JSONObject& entry) { entry.set("projectID", projectQ); });
        reader.join();

        bool movedIn = false;
        for (const FileEvents::Event& event : events.drain()) {
            if (event.watch != registryFolder || event.name != registryName) continue;
            if ((event.mask & IN_MOVED_TO) != 0) movedIn = true;
            if ((event.mask & IN_OPEN) != 0 && movedIn) raced = true;
        }
        if (raced) {
            // The registry was read again after the meeting had left: the journal's page is not shown.
            EXPECT_FALSE(page.has_value());
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->code(), "not_found");
            EXPECT_EQ(failure->message(), "Meeting unavailable in this connection");
        } else {
            // The reader was done with the registry before the meeting left.
            ASSERT_TRUE(page.has_value()) << (failure ? failure->message() : "");
            EXPECT_EQ(page->object()->find("events")->array()->size(), 1U);
        }
    }
    EXPECT_TRUE(raced) << "the reader never looked the meeting up again after it had left";
}

}  // namespace
}  // namespace qivo
