// The meeting tools through the service over libraries laid out by the fixture builder: projects and
// folders, the meeting filter, title lookup, one meeting's card, summaries in pages.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/ExpectFailure.h"
#include "fixtures/Identifiers.h"
#include "fixtures/JSON.h"
#include "fixtures/LibraryBuilder.h"
#include "fixtures/TempDir.h"
#include "json/AgentJSON.h"
#include "json/AgentPage.h"
#include "platform/Files.h"
#include "service/AgentService.h"
#include "service/MeetingFilter.h"
#include "service/MeetingTools.h"

namespace qivo {
namespace {

// Checks how the meeting tools turn a library of JSON files into filtered, ordered pages. The
// first and last tests call the filter and the text helpers directly; the others write files
// through the fixture's builder and then call tools through AgentService. The fixture keeps one
// service while the files change beneath it, so later calls show whether new content is picked up
// and whether a cursor from the old content is refused. Scoped calls get a service of their own
// over the same files.
TEST(MeetingFilter, FiltersInOrder) {
    // The project id is in lower case while a query below spells it in upper case, and the 7 among
    // the participants must not keep "Anna Smith" from matching.
    const AgentJSON meeting = AgentJSON::decode(R"({
        "id": "A", "projectID": "5b0c2f4e-8a61-4d2b-9e53-1c7a3d9f0b11",
        "createdAt": "2024-05-01T10:00:00Z", "participants": ["Bob", 7, "Anna Smith"]})");
    // Has no date and no project, and its participants are a string instead of an array, so a
    // participant filter finds nobody.
    const AgentJSON undated = AgentJSON::decode(R"({"id": "B", "participants": "Anna"})");
    struct Case {
        const char* arguments;
        bool meetingPasses;
        bool undatedPasses;
    };
    // `after` includes its bound and `before` excludes it: for the meeting at 10:00:00Z, after
    // 10:00:00Z passes, before 10:00:00Z does not, and before 10:00:00.001Z does. 12:00 at +02:00
    // is the same instant as 10:00Z. A meeting without a date fails `after` and passes `before`,
    // as if older than the bound. A bound that is not a date filters nothing, and neither does
    // null.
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
        const MeetingFilter filter(arguments);
        EXPECT_EQ(filter.passes(meeting), c.meetingPasses);
        EXPECT_EQ(filter.passes(undated), c.undatedPasses);
    }
    const AgentJSON empty = AgentJSON::decode(R"({"participants": []})");
    EXPECT_FALSE(MeetingFilter(AgentJSON::decode(R"({"participant": ""})")).passes(empty))
        << "no participants never match";
    // The number 5 does not match the text "5": ids are compared as strings, without conversion.
    EXPECT_FALSE(MeetingFilter(AgentJSON::decode(R"({"project_id": "5"})"))
                     .passes(AgentJSON::decode(R"({"projectID": 5})")));
}

namespace fs = std::filesystem;
using test::expectFailure;
using test::LibraryBuilder;
using test::TempDir;

constexpr const char* projectP = test::projectA;
constexpr const char* projectQ = "7E9A1B3C-2D4F-4A6B-8C0D-E1F2A3B4C5D6";
constexpr const char* taskT = "C3D4E5F6-A7B8-4C9D-8E0F-1A2B3C4D5E6F";
constexpr const char* taskU = "D1E2F3A4-B5C6-4D7E-8F90-A1B2C3D4E5F6";

std::string meetingID(unsigned n) {
    // The number shows in hexadecimal in the first and last groups: 0xABCDEF gives
    // 00abcdef-0000-4000-8000-000000abcdef, read without regard to case.
    return test::numberedUUID(n);
}

using test::json;

class MeetingTools : public ::testing::Test {
  protected:
    // Unscoped calls share one service, as the calls of one connection do; a scope makes its own.
    AgentJSON call(const std::string& tool, const AgentJSON& arguments,
                   std::set<std::string> meetingScope = {}, std::set<std::string> taskScope = {}) {
        // With both scopes empty the shared service answers, so an empty scope here means no
        // restriction, not one that admits nothing.
        if (meetingScope.empty() && taskScope.empty()) return service.call(tool, arguments, {});
        AgentService scoped(library.library(std::move(meetingScope), std::move(taskScope)));
        return scoped.call(tool, arguments, {});
    }
    void expectCallFailure(const std::string& tool, const AgentJSON& arguments, std::string_view code,
                           std::string_view message) {
        expectFailure([&] { call(tool, arguments); }, code, message);
    }
    std::vector<std::string> ids(const AgentJSON& page, const char* key = "id") {
        std::vector<std::string> result;
        // The page must hold an `items` array of objects with a string under `key`, since both
        // pointers are dereferenced.
        for (const AgentJSON& item : *page["items"].array()) result.push_back(*item[key].string());
        return result;
    }

    static AgentJSON firstItem(const AgentJSON& page) {
        const JSONArray* items = page["items"].array();
        // Gives a default AgentJSON when there is no first item, so a comparison fails instead of
        // reading an empty array.
        return items != nullptr && !items->empty() ? items->front() : AgentJSON();
    }

    LibraryBuilder library;
    // Must stay below `library`: members are initialised in declaration order, and this one is
    // built from the builder.
    AgentService service{library.library()};
};

TEST_F(MeetingTools, ProjectsFollowBothScopes) {
    EXPECT_EQ(call("qivo_list_projects", json("{}"))["total"], AgentJSON(0)) << "no projects.json";

    // Of these six entries three are listed without a scope. Those with an empty or absent
    // meetingsSlug and the bare string are dropped, while the one with a slug but no id stays.
    library.projects(AgentJSON::object(
        {{"projects",
          AgentJSON::array({
              AgentJSON::object({{"id", AgentJSON(std::string(projectP))},
                                 {"name", "P"},
                                 {"meetingsSlug", "p"},
                                 {"taskProjectID", "c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f"}}),
              AgentJSON::object(
                  {{"id", projectQ}, {"name", 7}, {"meetingsSlug", "q"}, {"taskProjectID", taskU}}),
              AgentJSON::object({{"id", "5B0C2F4E-0000-4000-8000-000000000001"}, {"meetingsSlug", ""}}),
              AgentJSON::object({{"id", "5B0C2F4E-0000-4000-8000-000000000002"}}),
              "not an object",
              AgentJSON::object({{"meetingsSlug", "no-id"}}),
          })}}));

    const AgentJSON all = call("qivo_list_projects", json("{}"));
    // Values pass through as the file has them: the lower-case task id keeps its case and the name
    // stays the number 7. A missing id or name becomes null, but a missing taskProjectID leaves
    // the key out.
    EXPECT_EQ(all["items"], json(R"([
        {"id": "5B0C2F4E-8A61-4D2B-9E53-1C7A3D9F0B11", "name": "P", "meetingsSlug": "p",
         "taskProjectID": "c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f"},
        {"id": "7E9A1B3C-2D4F-4A6B-8C0D-E1F2A3B4C5D6", "name": 7, "meetingsSlug": "q",
         "taskProjectID": "D1E2F3A4-B5C6-4D7E-8F90-A1B2C3D4E5F6"},
        {"id": null, "name": null, "meetingsSlug": "no-id"}])"));

    // taskT admits P's task project in spite of the different letter case. Q points at taskU, so Q
    // stays listed without that key.
    const AgentJSON scoped = call("qivo_list_projects", json("{}"), {projectP, projectQ}, {taskT});
    EXPECT_EQ(scoped["items"], json(R"([
        {"id": "5B0C2F4E-8A61-4D2B-9E53-1C7A3D9F0B11", "name": "P", "meetingsSlug": "p",
         "taskProjectID": "c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f"},
        {"id": "7E9A1B3C-2D4F-4A6B-8C0D-E1F2A3B4C5D6", "name": 7, "meetingsSlug": "q"}])"))
        << "a task project outside the task scope is left out; the entry without id is outside the scope";
    EXPECT_EQ(call("qivo_list_projects", json("{}"), {projectQ})["total"], AgentJSON(1));

    // A `projects` value of the wrong type reads as no projects, not as a failure.
    library.projects(json(R"({"projects": {"not": "an array"}})"));
    EXPECT_EQ(call("qivo_list_projects", json("{}"))["total"], AgentJSON(0));
}

TEST_F(MeetingTools, FoldersOfAnOpenableProject) {
    const AgentJSON arguments = AgentJSON::object({{"project_id", "5b0c2f4e-8a61-4d2b-9e53-1c7a3d9f0b11"}});
    const char* unavailable = "Meeting project unavailable in this connection";
    // There is no projects.json yet, so the project cannot be found, and that is a failure; a
    // missing folders.json further down is just an empty list.
    expectCallFailure("qivo_list_folders", arguments, "not_found", unavailable);

    library.projects(
        AgentJSON::object({{"projects", AgentJSON::array({
                                            AgentJSON::object({{"id", projectP}, {"meetingsSlug", "p"}}),
                                            AgentJSON::object({{"id", projectQ}, {"meetingsSlug", ""}}),
                                        })}}));
    EXPECT_EQ(call("qivo_list_folders", arguments)["items"], json("[]")) << "no folders.json";
    // Folders are keyed by the project's meetingsSlug, not its id, so the lookup goes from the id
    // through projects.json to "p".
    library.folders(json(R"({"projects": {"p": {"folders": [{"id": "F1", "name": "One"}, {"id": "F2"}]},
                                          "q": {"folders": [{"id": "F3"}]}}})"));
    const AgentJSON page = call("qivo_list_folders", arguments);
    EXPECT_EQ(page["items"], json(R"([{"id": "F1", "name": "One"}, {"id": "F2"}])"));

    // The context carries the project: another project's cursor is not this one's.
    const AgentJSON first =
        call("qivo_list_folders", json(R"({"project_id": "5B0C2F4E-8A61-4D2B-9E53-1C7A3D9F0B11",
                                                              "limit": 1})"));
    EXPECT_EQ(ids(first), std::vector<std::string>{"F1"});
    // The second call leaves out the limit of 1 and the cursor still fits, so the page size may
    // change between pages.
    EXPECT_EQ(ids(call("qivo_list_folders",
                       AgentJSON::object({{"project_id", projectP}, {"cursor", first["next_cursor"]}}))),
              std::vector<std::string>{"F2"});

    // The folder file has an entry for "q", but Q's empty slug in projects.json makes the project
    // itself unavailable.
    expectCallFailure("qivo_list_folders", AgentJSON::object({{"project_id", projectQ}}), "not_found",
                      unavailable);
    // P exists but lies outside this scope, and the answer is the same as for a project that is
    // not there.
    expectFailure([&] { call("qivo_list_folders", arguments, {projectQ}); }, "not_found", unavailable);
    library.folders(json(R"({"projects": {"p": {"folders": {"not": "an array"}}}})"));
    EXPECT_EQ(call("qivo_list_folders", arguments)["total"], AgentJSON(0));
}

TEST_F(MeetingTools, HostileProjectAndFolderFilesFailAtOnce) {
    const TempDir outside;
    // Valid contents, so the failure in the link case comes from where the link leads, not from
    // what it points at.
    const fs::path elsewhere = outside.write("elsewhere.json", R"({"projects": []})");
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here,
    // so a plain open would hang the test instead of failing it.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"not JSON",
         [&](const fs::path& file) { library.supportFile(file.filename().string(), "{\"projects\": ["); }},
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }},
        {"a link out of the support folder",
         [&](const fs::path& file) { fs::create_symlink(elsewhere, file); }},
    };
    // A valid projects.json is needed first, or the folder call would end at the project lookup
    // with not_found and not reach folders.json.
    library.projects(
        json(R"({"projects": [{"id": "5B0C2F4E-8A61-4D2B-9E53-1C7A3D9F0B11", "meetingsSlug": "p"}]})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path projects = library.support() / "projects.json";
        const fs::path folders = library.support() / "folders.json";
        const std::string kept =
            AgentJSON::decode(R"({"projects": [{"id": "5B0C2F4E-8A61-4D2B-9E53-1C7A3D9F0B11",
                                                                     "meetingsSlug": "p"}]})")
                .text();
        fs::remove_all(folders);
        c.make(folders);
        expectCallFailure("qivo_list_folders", AgentJSON::object({{"project_id", projectP}}), "unavailable",
                          "Cannot read folders.json");
        // remove_all copes with what the cases make: a file, a FIFO, a folder or a link, where it
        // removes the link and not its target. The path must be free again, because making a FIFO,
        // folder or link over an existing file fails.
        fs::remove_all(folders);
        fs::remove_all(projects);
        c.make(projects);
        expectCallFailure("qivo_list_projects", json("{}"), "unavailable", "Cannot read projects.json");
        fs::remove_all(projects);
        // Restores the valid file for the next round, whose folder call has to find the project
        // again.
        library.supportFile("projects.json", kept);
    }
}

TEST_F(MeetingTools, ListFiltersAndPages) {
    const std::string a = meetingID(1), b = meetingID(2), c = meetingID(3);
    library.addMeeting({.id = a, .createdAt = "2024-05-02T10:00:00Z", .projectID = projectP});
    library.addMeeting({.id = b, .createdAt = "2024-05-01T10:00:00Z", .projectID = projectQ});
    library.addMeeting({.id = c, .createdAt = std::nullopt, .projectID = projectP});
    library.updateEntry(
        a, [](JSONObject& entry) { entry.set("participants", AgentJSON::array({"Anna Smith"})); });
    // The list runs from newest to oldest, with the undated c last. In the third case b sits
    // exactly on `before` and is excluded, leaving c. In the fourth a is excluded by the same rule
    // and c by `after`, which leaves b.
    const struct {
        const char* arguments;
        std::vector<std::string> ids;
    } cases[] = {
        {"{}", {a, b, c}},
        {R"({"after": "2024-05-01T10:00:00Z"})", {a, b}},
        {R"({"before": "2024-05-01T10:00:00Z"})", {c}},
        {R"({"after": "2024-05-01T00:00:00Z", "before": "2024-05-02T10:00:00Z"})", {b}},
        {R"({"project_id": "5b0c2f4e-8a61-4d2b-9e53-1c7a3d9f0b11"})", {a, c}},
        {R"({"participant": "ann"})", {a}},
        {R"({"participant": "bob"})", {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.arguments);
        EXPECT_EQ(ids(call("qivo_list_meetings", json(each.arguments))), each.ids);
    }
    const AgentJSON card = firstItem(call("qivo_list_meetings", json("{}")));
    EXPECT_EQ(card, LocalLibrary::meetingCard(library.entries()[0]));
    EXPECT_EQ(ids(call("qivo_list_meetings", json("{}"), {projectQ})), std::vector<std::string>{b});

    // The identity hashes the cards written in place; it is the one of the cards themselves.
    library.updateEntry(b, [](JSONObject& entry) {
        // The slash, quotes, non-ASCII letter, extra field and missing title are places where
        // cards written straight into the hash could differ from cards encoded as JSON, and one
        // differing byte would change the identity.
        entry.set("details", "a/b \"quoted\" \xC3\xA9");
        entry.set("extra", AgentJSON::array({1, 2}));
        entry.erase("title");
    });
    // An entry that is not an object still has a card and counts: with a, b and c it makes the
    // total of 4.
    library.addEntry("not an object");
    JSONArray cards;
    for (const AgentJSON& meeting : library.library().meetings())
        cards.push_back(LocalLibrary::meetingCard(meeting));
    const AgentJSON arguments = json(R"({"limit": 2})");
    const AgentJSON page = call("qivo_list_meetings", arguments);
    // Recomputed from the full list of cards, so the revision covers the whole result and not just
    // the two items on this page.
    EXPECT_EQ(page["snapshot_revision"],
              AgentJSON(AgentPage::identity(cards, arguments, "qivo_list_meetings")));
    EXPECT_EQ(page["items"], AgentJSON(JSONArray(cards.begin(), cards.begin() + 2)));
    EXPECT_EQ(page["total"], AgentJSON(4));
}

TEST_F(MeetingTools, EveryCallSeesTheRegistryAsItIsNow) {
    // One more than the default page of 30, so the first page leaves a cursor and the second holds
    // a single meeting.
    for (unsigned n = 1; n <= 31; ++n) library.addMeeting({.id = meetingID(n)});
    const AgentJSON first = call("qivo_list_meetings", json("{}"));
    EXPECT_EQ((*first["items"].array()).size(), 30u);
    const AgentJSON arguments = AgentJSON::object({{"cursor", first["next_cursor"]}});
    EXPECT_EQ(ids(call("qivo_list_meetings", arguments)), std::vector<std::string>{meetingID(31)});

    // One byte of the registry changes between two calls with the same arguments.
    const fs::path registry = library.registryPath();
    std::string bytes = platform::readFile(registry, 1 << 20);
    const std::size_t at = bytes.find("Weekly sync");
    ASSERT_NE(at, std::string::npos);
    // Offset 7 is the s of "sync", as W is 0 and the space 6. The title becomes "Weekly Sync" and
    // the file keeps its length, so its size gives no hint of the change.
    bytes[at + 7] = 'S';
    library.supportFile("library.json", bytes);
    const AgentJSON changed = call("qivo_list_meetings", json("{}"));
    EXPECT_NE(changed["snapshot_revision"], first["snapshot_revision"]);
    // The same meetings in the same order, yet the revision differs because it covers what the
    // cards say; the old cursor is therefore refused below.
    EXPECT_EQ(ids(changed), ids(first));
    expectCallFailure("qivo_list_meetings", arguments, "snapshot_changed",
                      "Read a new first page; snapshot or query changed");
    EXPECT_EQ(call("qivo_find_meeting", json(R"({"query": "weekly sync"})"))["total"], AgentJSON(31));
    // The first title in the text belongs to meeting 1, so its card must show the edited 11 bytes.
    EXPECT_EQ(call("qivo_get_meeting", AgentJSON::object({{"meeting_id", meetingID(1)}}))["title"],
              AgentJSON(bytes.substr(at, 11)));
}

// The list of a changed registry, made from what the list of the registry before left (rows and
// the identity hashed so far), is the list made afresh: items, identity and cursors, under several
// queries, for changes at the top, in the middle and at the end of the list, of visibility and of
// order. Enough meetings that the identity is hashed from a point after the start.
TEST_F(MeetingTools, AListAfterAChangeIsTheListMadeAfresh) {
    std::vector<AgentJSON> entries;
    // Of 160 entries, n % 4 == 0 puts 40 in projectQ and leaves 120 in projectP, and even n gives
    // 80 to Ann. The queries below, with limits of 100, 30, 50 and 30, thus each have a second
    // page.
    for (unsigned n = 0; n < 160; ++n) {
        char created[24];
        // Using 28 days a month keeps the dates valid and rising with n: 0 gives 2024-01-01, 28
        // gives 2024-02-01 and 159 gives 2024-06-20. The 20 characters and their terminator fit in
        // 24.
        std::snprintf(created, sizeof created, "2024-%02u-%02uT10:00:00Z", 1 + n / 28, 1 + n % 28);
        AgentJSON entry = LibraryBuilder::entry({.id = meetingID(n + 1),
                                                 .title = "Sync " + std::to_string(n),
                                                 .createdAt = created,
                                                 .projectID = n % 4 == 0 ? projectQ : projectP});
        entry.object()->set("details", std::string(400, 'd'));
        entry.object()->set("participants", AgentJSON::array({n % 2 == 0 ? "Ann" : "Bob"}));
        entries.push_back(std::move(entry));
    }
    auto write = [&] {
        // Changes to `entries` stay in memory until this rewrites the registry.
        library.supportFile("library.json",
                            AgentJSON::object({{"version", 4}, {"recordings", JSONArray(entries)}}).text());
    };
    // Entries are written oldest first, so the top of the list is the end of the text.
    auto set = [&](std::size_t entry, const char* key, AgentJSON value) {
        // `entry` is a position, which shifts when an earlier one is erased: after the removal at
        // 70, position 100 holds what was at 101. The changes build on one another, as `entries`
        // is not reset.
        entries[entry].object()->set(key, std::move(value));
    };
    const struct {
        const char* description;
        std::function<void()> change;
    } changes[] = {
        {"the newest retitled", [&] { set(159, "title", "Top"); }},
        {"one in the middle retitled", [&] { set(80, "title", "Middle"); }},
        {"the oldest retitled", [&] { set(0, "title", "Bottom"); }},
        {"one added at the top",
         [&] { entries.push_back(LibraryBuilder::entry({.id = meetingID(500), .createdAt = "2025"})); }},
        {"one removed in the middle", [&] { entries.erase(entries.begin() + 70); }},
        {"one being moved", [&] { set(100, "pendingOperation", "move"); }},
        {"one moved out of a project", [&] { set(40, "projectID", projectQ); }},
        {"one made older", [&] { set(120, "createdAt", "2023"); }},
        {"two swapped in the text", [&] { std::swap(entries[10], entries[140]); }},
        {"nothing but white space",
         [&] {
             // Writes the file itself, with a space in front. The loop below must skip write() for
             // this case, or the space would be lost before the service reads it.
             library.supportFile(
                 "library.json",
                 " " + AgentJSON::object({{"version", 4}, {"recordings", JSONArray(entries)}}).text());
         }},
    };
    const std::vector<AgentJSON> queries = {json(R"({"limit": 100})"), json("{}"),
                                            AgentJSON::object({{"project_id", projectP}, {"limit", 50}}),
                                            json(R"({"participant": "ann"})")};
    write();
    // Gives the shared service lists of the first registry, so that the calls after a change have
    // an earlier result to start from. Without this the first change would compare two lists that
    // were both made afresh.
    for (const AgentJSON& query : queries) call("qivo_list_meetings", query);
    for (const auto& each : changes) {
        SCOPED_TRACE(each.description);
        each.change();
        if (std::string_view(each.description) != "nothing but white space") write();
        // Built after the change is written, so it holds nothing from the registry before.
        AgentService fresh(library.library());
        for (const AgentJSON& query : queries) {
            SCOPED_TRACE(query.text());
            const AgentJSON page = call("qivo_list_meetings", query);
            EXPECT_EQ(page, fresh.call("qivo_list_meetings", query, {}));
            ASSERT_TRUE(page["next_cursor"].string());
            // The same query plus the cursor. That cursor came from the shared service, and the
            // fresh one must accept it too.
            JSONObject next = *query.object();
            next.set("cursor", page["next_cursor"]);
            EXPECT_EQ(call("qivo_list_meetings", next), fresh.call("qivo_list_meetings", next, {}));
        }
    }
}

TEST_F(MeetingTools, FindsByNormalisedTitle) {
    const struct {
        const char* title;
        const char* createdAt;
    } meetings[] = {
        {"Weekly Sync", "2024-05-01T10:00:00Z"},
        {"Weekly sync \xE2\x80\x94 team a", "2024-06-01T10:00:00Z"},  // newer, but partial
        {"  weekly   SYNC ", "2024-04-01T10:00:00Z"},
        {"\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0", "2024-03-01T10:00:00Z"},    // Ёлка
        {"\xD0\xB5\xD0\xBB\xD0\xBA\xD0\xB0 2", "2024-02-01T10:00:00Z"},  // елка 2
        {"\xEF\xBC\xB2\xEF\xBD\x85\xEF\xBD\x96\xEF\xBD\x89\xEF\xBD\x85\xEF\xBD\x97", "2024-01-01T10:00:00Z"},
        {"Caf\xC3\xA9 plan", "2023-12-01T10:00:00Z"},
    };
    for (unsigned n = 0; n < std::size(meetings); ++n) {
        library.addMeeting(
            {.id = meetingID(n + 1), .title = meetings[n].title, .createdAt = meetings[n].createdAt});
    }
    // A meeting without a title must neither match nor make the search fail.
    library.addMeeting({.id = meetingID(99), .title = std::nullopt});
    // Exact matches come before partial ones, whatever their dates. "weekly sync" equals the
    // normalised titles of 1 and 3 and is part of 2, so the rows are 1, 3, 2 although 2 is the
    // newest.
    const struct {
        const char* query;
        std::vector<unsigned> rows;  // meetingID numbers in page order
        unsigned exact;
        const char* normalized;
    } cases[] = {
        {"  Weekly   sync ", {1, 3, 2}, 2, "weekly sync"},
        {"weekly sync \xE2\x80\x94 TEAM A", {2}, 1, "weekly sync \xE2\x80\x94 team a"},
        {"\xD0\xB5\xD0\xBB\xD0\xBA\xD0\xB0", {4, 5}, 1, "\xD0\xB5\xD0\xBB\xD0\xBA\xD0\xB0"},   // е finds Ё
        {"\xD1\x91\xD0\xBB\xD0\xBA\xD0\xB0 2", {5}, 1, "\xD0\xB5\xD0\xBB\xD0\xBA\xD0\xB0 2"},  // ё finds е
        {"review", {6}, 1, "review"},                        // full-width title
        {"\xEF\xBC\xB2\xEF\xBD\x85view", {6}, 1, "review"},  // full-width query
        {"CAFE", {7}, 0, "cafe"},
        {"nothing like it", {}, 0, "nothing like it"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.query);
        const AgentJSON page = call("qivo_find_meeting", AgentJSON::object({{"query", each.query}}));
        std::vector<std::string> expected;
        for (unsigned n : each.rows) expected.push_back(meetingID(n));
        EXPECT_EQ(ids(page), expected);
        EXPECT_EQ(page["exact_count"], AgentJSON(each.exact));
        // An id is given when exactly one title matches exactly: "weekly sync" has two and gives
        // null, "review" has one and gives meeting 6. Exact rows lead the page, so that id is the
        // front one.
        EXPECT_EQ(page["unique_exact_id"], each.exact == 1 ? AgentJSON(expected.front()) : AgentJSON());
        EXPECT_EQ(page["normalized_query"], AgentJSON(each.normalized));
        EXPECT_EQ(page["complete"], AgentJSON(true));
    }
    // The accented title comes back as stored, though the query matched its normalised form.
    const AgentJSON row = firstItem(call("qivo_find_meeting", json(R"({"query": "cafe"})")));
    EXPECT_EQ(row, AgentJSON::object({{"match", "partial"},
                                      {"id", meetingID(7)},
                                      {"title", "Caf\xC3\xA9 plan"},
                                      {"createdAt", "2023-12-01T10:00:00Z"},
                                      {"durationSeconds", nullptr},
                                      {"project", meetingID(7)},
                                      {"projectID", nullptr}}));

    // Three titles contain "weekly" and two fit on the page, so the result is not complete. None
    // equals the query, hence no exact match.
    const AgentJSON first = call("qivo_find_meeting", json(R"({"query": "weekly", "limit": 2})"));
    EXPECT_EQ(first["complete"], AgentJSON(false));
    EXPECT_EQ(first["exact_count"], AgentJSON(0));
    // Three titles contain "sync"; the one of 1 April lies before the bound, which leaves two.
    EXPECT_EQ(
        call("qivo_find_meeting", json(R"({"query": "sync", "after": "2024-04-15T00:00:00Z"})"))["total"],
        AgentJSON(2));

    const std::string longest(500, 'x');
    // 500 letters pass with a space on each side, so the length is taken after trimming; one
    // letter more is refused below.
    EXPECT_EQ(call("qivo_find_meeting", AgentJSON::object({{"query", " " + longest + " "}}))["total"],
              AgentJSON(0));
    std::string combining;
    for (int i = 0; i < 501; ++i) combining += "e\xCC\x81";  // 501 clusters of two scalars each
    // The last two normalise to nothing: the spaces are trimmed away and the bare combining marks
    // dropped, so the lower limit of 1 refuses them.
    for (const std::string& query : {longest + "x", std::string("   "), std::string("\xCC\x81\xCC\x88")}) {
        SCOPED_TRACE(query);
        expectCallFailure("qivo_find_meeting", AgentJSON::object({{"query", query}}), "invalid_arguments",
                          "query must contain 1...500 characters");
    }
    expectCallFailure("qivo_find_meeting", AgentJSON::object({{"query", combining}}), "invalid_arguments",
                      "query must contain 1...500 characters");
    EXPECT_EQ(call("qivo_find_meeting", AgentJSON::object({{"query", combining.substr(0, 1000)}}))["total"],
              AgentJSON(0))
        << "500 clusters of a letter and a mark";
}

TEST_F(MeetingTools, MeetingCardSaysWhichDocumentsCanBeRead) {
    const std::string id = meetingID(0xABCDEF);
    library.addMeeting({.id = id});
    const AgentJSON arguments = AgentJSON::object({{"meeting_id", "00abcdef-0000-4000-8000-000000abcdef"}});
    AgentJSON card = call("qivo_get_meeting", arguments);
    // 13 card fields and the two availability flags, which are erased below so the rest can be
    // compared with meetingCard().
    EXPECT_EQ(card.object()->size(), 15u);
    EXPECT_EQ(card["transcript_available"], AgentJSON(false)) << "no transcript file";
    EXPECT_EQ(card["summary_available"], AgentJSON(false));
    card.object()->erase("transcript_available");
    card.object()->erase("summary_available");
    EXPECT_EQ(card, LocalLibrary::meetingCard(library.entries()[0]));

    library.storeTranscript(id, 2, R"({"schemaVersion": 1, "segments": []})");
    library.sidecar(id, "summary.json", R"({"schemaVersion": 1, "generations": []})");
    card = call("qivo_get_meeting", arguments);
    EXPECT_EQ(card["transcript_available"], AgentJSON(true));
    EXPECT_EQ(card["summary_available"], AgentJSON(true));
    EXPECT_EQ(card["acceptedRevision"], AgentJSON(2));

    // An unsupported transcript version and a summary that is not JSON turn the flags off, while
    // the card itself is still returned.
    library.storeTranscript(id, 3, R"({"schemaVersion": 2, "segments": []})");
    library.sidecar(id, "summary.json", "not JSON");
    card = call("qivo_get_meeting", arguments);
    EXPECT_EQ(card["transcript_available"], AgentJSON(false));
    EXPECT_EQ(card["summary_available"], AgentJSON(false));

    expectCallFailure("qivo_get_meeting", AgentJSON::object({{"meeting_id", meetingID(2)}}), "not_found",
                      "Meeting unavailable in this connection");
}

TEST_F(MeetingTools, SummaryInPagesOfClusters) {
    const std::string id = meetingID(1);
    library.addMeeting({.id = id});
    const std::string first = "0C7F2A4B-1D3E-4F5A-8B6C-7D8E9F0A1B2C";
    const std::string last = "9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D";
    // 9,000 clusters; the 4,000th is a letter and a combining mark, which stay together.
    std::string text = std::string(3999, 'a') + "e\xCC\x81" + std::string(5000, 'b');
    AgentJSON long_ = AgentJSON::object(
        {{"id", first}, {"createdAt", "2024-05-01T10:00:00Z"}, {"templateID", "t"}, {"editedText", text}});
    // Has no date, template or edited text, so it shows what a generation with nothing in it
    // returns.
    AgentJSON empty = AgentJSON::object({{"id", last}, {"sections", AgentJSON(JSONArray{})}});
    const auto store = [&](JSONArray generations) {
        library.sidecar(
            id, "summary.json",
            AgentJSON::object({{"schemaVersion", 1}, {"generations", AgentJSON(std::move(generations))}})
                .text());
    };
    store({long_, empty});

    // Without a generation_id the last generation in the file is taken.
    const AgentJSON latest = call("qivo_get_summary", AgentJSON::object({{"meeting_id", id}}));
    // An empty summary is one part with empty text, not a page without items, in line with
    // textChunks("") giving one empty chunk.
    EXPECT_EQ(latest["items"], json(R"([{"part": 0, "text": ""}])"));
    EXPECT_EQ(latest["generation_id"], AgentJSON(last));
    EXPECT_EQ(latest["document_revision"], AgentJSON(empty.revision()));
    // Lists what may be asked for by id, whichever generation was read, with null for absent
    // fields.
    EXPECT_EQ(
        latest["available_generations"],
        AgentJSON::array(
            {AgentJSON::object({{"id", first}, {"createdAt", "2024-05-01T10:00:00Z"}, {"templateID", "t"}}),
             AgentJSON::object({{"id", last}, {"createdAt", nullptr}, {"templateID", nullptr}})}));
    EXPECT_EQ(latest["transcript_freshness"], AgentJSON("unknown"));
    EXPECT_EQ(latest["meeting_id"], AgentJSON(id));
    EXPECT_EQ(latest["source_id"], AgentJSON("local"));
    EXPECT_EQ(latest.object()->size(), 10u);

    const std::string lower = test::lowerCased(first);
    const AgentJSON page =
        call("qivo_get_summary", AgentJSON::object({{"meeting_id", id}, {"generation_id", lower}}));
    const JSONArray& rows = *page["items"].array();
    ASSERT_EQ(rows.size(), 3u);
    // Parts are cut after 4,000 clusters, not bytes. The first holds 3999 + 3 = 4002 bytes, the
    // second 4000 and the last the remaining 1000, which together are the 9,002 bytes of the text.
    const std::size_t sizes[] = {4002, 4000, 1000};  // bytes: the cluster of e and the mark takes 3
    for (std::size_t part = 0; part < 3; ++part) {
        EXPECT_EQ(rows[part]["part"], AgentJSON(part));
        EXPECT_EQ(rows[part]["text"].string()->size(), sizes[part]);
    }
    EXPECT_EQ(*rows[0]["text"].string() + *rows[1]["text"].string() + *rows[2]["text"].string(), text);

    // The context is the generation's revision: a cursor of one generation does not fit another.
    const AgentJSON one = call(
        "qivo_get_summary", AgentJSON::object({{"meeting_id", id}, {"generation_id", first}, {"limit", 1}}));
    ASSERT_TRUE(one["next_cursor"].string() != nullptr);
    // The text is untouched, so the parts would be the same; the new template alone changes the
    // generation's revision, and the cursor no longer fits.
    long_.object()->set("templateID", "changed");
    store({long_, empty});
    expectCallFailure(
        "qivo_get_summary",
        AgentJSON::object({{"meeting_id", id}, {"generation_id", first}, {"cursor", one["next_cursor"]}}),
        "snapshot_changed", "Read a new first page; snapshot or query changed");

    expectCallFailure("qivo_get_summary",
                      AgentJSON::object({{"meeting_id", id}, {"generation_id", meetingID(7)}}), "not_found",
                      "Summary generation unavailable");
    // With no generations there is no last one to fall back on, so a call without an id fails just
    // like one with an unknown id.
    store({});
    expectCallFailure("qivo_get_summary", AgentJSON::object({{"meeting_id", id}}), "not_found",
                      "Summary generation unavailable");
    // The list is empty again, yet the failure differs from the one above: an unsupported version
    // is reported before any generation is looked for.
    library.sidecar(id, "summary.json", R"({"schemaVersion": 2, "generations": []})");
    expectCallFailure("qivo_get_summary", AgentJSON::object({{"meeting_id", id}}), "unsupported_format",
                      "Unsupported summary");
}

TEST(MeetingText, ChunksAndNormalisedTitles) {
    EXPECT_EQ(textChunks(""), std::vector<std::string>{""});
    EXPECT_EQ(textChunks("abc"), std::vector<std::string>{"abc"});
    // 8,000 letters fill two chunks exactly, and no empty third one follows.
    EXPECT_EQ(textChunks(std::string(8000, 'x')).size(), 2u);
    EXPECT_EQ(normalizedTitle("  Weekly \t\xE3\x80\x80 SYNC\n"), "weekly sync");  // ideographic space too
    // Empty input is no error at this level; it is qivo_find_meeting that refuses a query with
    // nothing left in it.
    EXPECT_EQ(normalizedTitle(""), "");
}

}  // namespace
}  // namespace qivo
