// A text cursor vouches for the rendering it was cut from by its fingerprint: one that names the
// snapshot in the cache and the current transcript revision, but another fingerprint, is no cursor of
// that snapshot, whether the snapshot is still cached or has to be rebuilt.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "fixtures/ExpectFailure.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentJSON.h"
#include "service/AgentService.h"
#include "transcript/TranscriptCursor.h"
#include "transcript/TranscriptSnapshotCache.h"

namespace qivo {
namespace {

using test::expectFailure;
using test::LibraryBuilder;

const std::string meeting = "0A1B2C3D-0000-4000-8000-00000000F00D";
constexpr const char* expired = "Reading snapshot expired and speaker data changed since the first page";

class TranscriptFingerprint : public ::testing::Test {
  protected:
    TranscriptFingerprint() {
        builder.addMeeting({.id = meeting});
        JSONArray segments;
        for (int i = 0; i < 40; ++i) {
            segments.push_back(
                AgentJSON::object({{"speaker", "remote.1"},
                                   {"startTime", i * 10},
                                   {"endTime", i * 10 + 5},
                                   {"text", std::string(120, static_cast<char>('a' + i % 26))}}));
        }
        builder.storeTranscript(meeting, 1,
                                AgentJSON::object({{"schemaVersion", 1}, {"segments", segments}}).text());
        builder.sidecar(meeting, "speakers.json", R"({"speakers": {"remote.1": {"name": "Ann"}}})");
    }

    AgentJSON page(AgentService& service, const std::optional<std::string>& cursor) const {
        JSONObject arguments{{"meeting_id", meeting}, {"format", "text"}, {"max_chars", 1000}};
        if (cursor) arguments.set("cursor", *cursor);
        return service.call("qivo_get_transcript", AgentJSON(std::move(arguments)), {});
    }
    std::unique_ptr<AgentService> newService() const {
        return std::make_unique<AgentService>(builder.library());
    }

    LibraryBuilder builder;
};

TEST_F(TranscriptFingerprint, AnotherFingerprintForTheCachedSnapshotHasExpired) {
    const std::unique_ptr<AgentService> service = newService();
    const AgentJSON first = page(*service, std::nullopt);
    const std::string cursor = *first["next_cursor"].string();
    const AgentJSON second = page(*service, cursor);
    ASSERT_EQ(service->snapshots().count(), 1U);

    const TranscriptCursor genuine = *TranscriptCursor::decode(cursor);
    for (const std::size_t digit : {std::size_t{0}, std::size_t{15}}) {
        SCOPED_TRACE(digit);
        TranscriptCursor forged = genuine;
        forged.fingerprint[digit] = forged.fingerprint[digit] == '0' ? '1' : '0';
        // The snapshot of that id is cached and of the current revision: only the fingerprint differs.
        expectFailure([&] { page(*service, forged.encoded()); }, "snapshot_expired", expired);
        // A fresh process has to rebuild it, and the rebuilt one does not match either.
        const std::unique_ptr<AgentService> other = newService();
        expectFailure([&] { page(*other, forged.encoded()); }, "snapshot_expired", expired);
        EXPECT_EQ(other->snapshots().count(), 0U) << "a refused cursor stores nothing";
    }
    // The refusals left the cached snapshot as it was: the genuine cursor reads on.
    EXPECT_EQ(page(*service, cursor), second);
}

}  // namespace
}  // namespace qivo
