// The meeting tools through the service over libraries laid out by the fixture builder: projects and
// folders, the meeting filter, title lookup, one meeting's card, summaries in pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/AgentJSON.h"
#include "service/MeetingFilter.h"

namespace qivo {
namespace {

TEST(MeetingFilter, FiltersInOrder) {
    const AgentJSON meeting = AgentJSON::decode(R"({
        "id": "A", "projectID": "5b0c2f4e-8a61-4d2b-9e53-1c7a3d9f0b11",
        "createdAt": "2024-05-01T10:00:00Z", "participants": ["Bob", 7, "Anna Smith"]})");
    const AgentJSON undated = AgentJSON::decode(R"({"id": "B", "participants": "Anna"})");
    struct Case {
        const char* arguments;
        bool meetingPasses;
        bool undatedPasses;
    };
    const Case cases[] = {
        {"{}", true, true},
        {"null", true, true},
        {R"({"project_id": null, "after": null, "before": null, "participant": null})", true, true},
        {R"({"project_id": "5B0C2F4E-8A61-4D2B-9E53-1C7A3D9F0B11"})", true, false},
        {R"({"project_id": "7E9A1B3C-2D4F-4A6B-8C0D-E1F2A3B4C5D6"})", false, false},
        {R"({"after": "2024-05-01T10:00:00Z"})", true, false},
        {R"({"after": "2024-05-01T12:00:00+02:00"})", true, false},
        {R"({"after": "2024-05-01T10:00:00.001Z"})", false, false},
        {R"({"before": "2024-05-01T10:00:00Z"})", false, true},
        {R"({"before": "2024-05-01T10:00:00.001Z"})", true, true},
        {R"({"after": "not a date"})", true, true},
        {R"({"before": "not a date"})", true, true},
        {R"({"participant": "ann"})", true, false},
        {R"({"participant": "SMITH"})", true, false},
        {R"({"participant": "carol"})", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const AgentJSON arguments = AgentJSON::decode(c.arguments);
        EXPECT_EQ(filterMeeting(meeting, arguments), c.meetingPasses);
        EXPECT_EQ(filterMeeting(undated, arguments), c.undatedPasses);
    }
    const AgentJSON empty = AgentJSON::decode(R"({"participants": []})");
    EXPECT_FALSE(filterMeeting(empty, AgentJSON::decode(R"({"participant": ""})")))
        << "no participants never match";
    EXPECT_FALSE(
        filterMeeting(AgentJSON::decode(R"({"projectID": 5})"), AgentJSON::decode(R"({"project_id": "5"})")));
}

}  // namespace
}  // namespace qivo
