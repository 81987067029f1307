/*
 * Pins down the catalogue of agent tools as clients see it: names and order, routing groups,
 * descriptions and argument schemas. Entries are looked up by name in the shared catalogue and
 * compared with expectations written out here, so an intended change to a tool has to be made in
 * both places. Expected schemas are JSON text that is decoded and encoded again before comparing,
 * which makes spacing and escapes irrelevant. One test has several threads use the catalogue at
 * once to check that they all get the same one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "catalog/AgentTools.h"
#include "catalog/TaskChangeSchema.h"

namespace qivo {
namespace {

// Turns the null that find() gives for an unknown name into an exception carrying that name, so a
// typing error in a test fails by itself instead of as a null dereference. The result refers to
// the catalogue's entry and is not a copy.
const AgentTool& tool(std::string_view name) {
    const AgentTool* found = AgentTools::find(name);
    if (found == nullptr) throw std::out_of_range(std::string(name));
    return *found;
}

// The position in this list is part of the expectation: a new tool must be added here at the same
// place as in the catalogue.
TEST(AgentToolsCatalog, ToolsInPublishedOrder) {
    const std::vector<std::string> expected{"qivo_get_status",          "qivo_list_projects",
                                            "qivo_list_meetings",       "qivo_search",
                                            "qivo_find_meeting",        "qivo_get_meeting",
                                            "qivo_list_folders",        "qivo_move_meeting",
                                            "qivo_rename_meeting",      "qivo_merge_meetings",
                                            "qivo_get_merge_job",       "qivo_list_summary_models",
                                            "qivo_regenerate_summary",  "qivo_get_summary_job",
                                            "qivo_get_transcript",      "qivo_get_summary",
                                            "qivo_list_task_projects",  "qivo_list_task_assignees",
                                            "qivo_list_tasks",          "qivo_get_task",
                                            "qivo_create_task_project", "qivo_create_task_assignee",
                                            "qivo_create_task_group",   "qivo_rename_task_group",
                                            "qivo_move_task_group",     "qivo_delete_task_group",
                                            "qivo_apply_task_changes",  "qivo_get_task_project",
                                            "qivo_get_task_request",    "qivo_set_task_date",
                                            "qivo_create_task",         "qivo_update_task",
                                            "qivo_set_task_completed",  "qivo_delete_task",
                                            "qivo_list_live_sessions",  "qivo_get_live_snapshot",
                                            "qivo_read_live_events"};
    std::vector<std::string> names;
    for (const AgentTool& t : AgentTools::all()) names.push_back(t.name);
    // Comparing whole vectors catches a missing, extra, repeated or moved tool in one check.
    EXPECT_EQ(names, expected);
}

TEST(AgentToolsCatalog, FindIsExact) {
    // Compares addresses, so find() must return the entry inside all() and not a copy. Index 19 is
    // the twentieth name of the published order; a tool inserted before it shifts the number.
    EXPECT_EQ(AgentTools::find("qivo_get_task"), &AgentTools::all()[19]);
    // A name one letter short, one with a trailing space, one in upper case and an empty one: none
    // may match, so the lookup neither completes, trims nor folds case.
    EXPECT_EQ(AgentTools::find("qivo_get_tas"), nullptr);
    EXPECT_EQ(AgentTools::find("qivo_get_task "), nullptr);
    EXPECT_EQ(AgentTools::find("QIVO_GET_TASK"), nullptr);
    EXPECT_EQ(AgentTools::find(""), nullptr);
}

TEST(AgentToolsCatalog, RoutingGroups) {
    using NameSet = AgentTools::NameSet;
    // The changes to tasks, including those to their projects, assignees and groups. These are
    // sets, so the order written here is irrelevant, unlike in the published list.
    const NameSet tasks{"qivo_create_task",       "qivo_update_task",         "qivo_set_task_completed",
                        "qivo_delete_task",       "qivo_create_task_project", "qivo_create_task_assignee",
                        "qivo_create_task_group", "qivo_set_task_date",       "qivo_rename_task_group",
                        "qivo_move_task_group",   "qivo_delete_task_group",   "qivo_apply_task_changes"};
    const NameSet meetings{"qivo_move_meeting", "qivo_rename_meeting", "qivo_regenerate_summary",
                           "qivo_merge_meetings"};
    // These only look something up, although two of them ask about jobs that belong to meeting
    // changes; the loop at the end keeps them out of the mutations.
    const NameSet appReads{"qivo_list_summary_models", "qivo_get_summary_job", "qivo_get_merge_job"};
    EXPECT_EQ(AgentTools::taskMutations(), tasks);
    EXPECT_EQ(AgentTools::meetingMutations(), meetings);
    EXPECT_EQ(AgentTools::appReads(), appReads);
    // Builds the expected union from the two groups, so a tool added to either must turn up in
    // mutations() as well.
    NameSet all = tasks;
    all.insert(meetings.begin(), meetings.end());
    EXPECT_EQ(AgentTools::mutations(), all);
    // The groups have 12 and 4 names, and 12 + 4 = 16 shows that they do not overlap: a name in
    // both would be merged by the set and give 15.
    EXPECT_EQ(AgentTools::mutations().size(), 16u);
    // A tool must not be routed both as a change and as a read; the name is printed for the one
    // that is.
    for (const auto& name : AgentTools::mutations())
        EXPECT_EQ(AgentTools::appReads().count(name), 0u) << name;
}

TEST(AgentToolsCatalog, SharedPropertySets) {
    using Properties = std::map<std::string, std::string, std::less<>>;
    // Property names map to a plain type name. The two meeting listings share their date, project
    // and paging arguments, but only this one filters by participant, while the next one takes a
    // query.
    EXPECT_EQ(tool("qivo_list_meetings").properties, (Properties{{"project_id", "string"},
                                                                 {"after", "string"},
                                                                 {"before", "string"},
                                                                 {"participant", "string"},
                                                                 {"cursor", "string"},
                                                                 {"limit", "integer"}}));
    EXPECT_EQ(tool("qivo_find_meeting").properties, (Properties{{"query", "string"},
                                                                {"project_id", "string"},
                                                                {"after", "string"},
                                                                {"before", "string"},
                                                                {"cursor", "string"},
                                                                {"limit", "integer"}}));
    // The type here is the basic one: group_id and assignee_id are "string", although their schema
    // for this tool also allows null. A map compares without regard to the order in which the
    // properties are listed.
    EXPECT_EQ(tool("qivo_update_task").properties, (Properties{{"task_id", "string"},
                                                               {"request_id", "string"},
                                                               {"expected_revision", "string"},
                                                               {"title", "string"},
                                                               {"notes", "string"},
                                                               {"project_id", "string"},
                                                               {"group_id", "string"},
                                                               {"assignee_id", "string"},
                                                               {"date", "string"},
                                                               {"checklist", "array"},
                                                               {"completed", "boolean"},
                                                               {"position", "integer"}}));
    // A vector, so the order counts too; it is the order in which the schema lists the required
    // arguments.
    EXPECT_EQ(tool("qivo_create_task").required,
              (std::vector<std::string>{"title", "project_id", "request_id"}));
}

TEST(AgentToolsCatalog, DescriptionsAreVerbatim) {
    // The en dash is spelled out as bytes so the check does not depend on this file's encoding.
    EXPECT_EQ(
        tool("qivo_get_transcript").description,
        "Read the accepted transcript. Prefer format=text: compact lines '[mm:ss"
        "\xE2\x80\x93"
        "mm:ss] Speaker: text', where adjacent segments of one identified speaker on one track with a "
        "pause of at most 2 s share a line; a whole meeting up to max_chars (default 120000) comes in one "
        "call. format=segments (default for compatibility) returns pages of at most 100 segment objects. "
        "In text, continue with next_cursor: the snapshot keeps speaker names fixed while you read; "
        "transcript_changed or snapshot_expired mean read again without cursor. complete means the end of "
        "the selected interval; from_seconds/to_seconds select overlapping segments. Supply revision to "
        "require the current content hash.");
    // Compared word for word, because the text itself states the rules a caller has to follow,
    // such as which arguments a nonempty group needs. Rewording it means changing this expectation
    // too.
    EXPECT_EQ(tool("qivo_delete_task_group").description,
              "Delete a Task group, never its tasks. Empty deletion needs no policy. Nonempty requires "
              "on_nonempty=root or move, task_revisions for every task left inside, and destination_group_id "
              "for move. No policy or stale task -> no changes. Retry-safe request_id.");
    EXPECT_EQ(
        tool("qivo_apply_task_changes").description,
        "Atomically apply 1...200 changes inside one Task project with ONE disk commit. All or nothing. "
        "Operations run in list order; versions refer to the ORIGINAL snapshot. References to created "
        "groups use temp:<temp_id> from an earlier create_group. update_task patches "
        "title/notes/date/assignee_id/completed/checklist (replacement); omitted fields stay unchanged, "
        "null only clears date/assignee_id. Each task allows one update_task plus one move_task with its "
        "ORIGINAL revision. move_task only changes group/order. Dates are planned days, no deadline "
        "exists. Keep request_id and exact arguments for retries. Use qivo_get_task_request after a lost "
        "response.");
    EXPECT_EQ(tool("qivo_get_status").description, "Connection scope, capabilities and app availability.");
    // Covers the tools whose text is not quoted above: each still needs a description, and it has
    // to end as a sentence.
    for (const AgentTool& t : AgentTools::all()) {
        SCOPED_TRACE(t.name);
        EXPECT_FALSE(t.description.empty());
        EXPECT_EQ(t.description.back(), '.');
    }
}

// Checks what must hold for whichever tool is in the catalogue, so a newly added one is covered
// without a row of its own in the tables below.
TEST(AgentToolsSchema, InvariantsOfEveryTool) {
    for (const AgentTool& t : AgentTools::all()) {
        SCOPED_TRACE(t.name);
        const AgentJSON schema = t.schema();
        // Asserted rather than expected, since the next line dereferences the pointer.
        ASSERT_NE(schema.object(), nullptr);
        // The four members are type, additionalProperties, properties and required, all checked
        // below, so a count of 4 also rules out any further one.
        EXPECT_EQ(schema.object()->size(), 4u);
        EXPECT_EQ(schema["type"], AgentJSON("object"));
        // Makes a validating client refuse misspelled or unknown arguments instead of passing them
        // on silently.
        EXPECT_EQ(schema["additionalProperties"], AgentJSON(false));

        const JSONObject* properties = schema["properties"].object();
        ASSERT_NE(properties, nullptr);
        // Equal sizes here and each declared key found in the loop below together mean that the
        // two sets of names are the same, with nothing extra in the schema.
        EXPECT_EQ(properties->size(), t.properties.size());
        // Only presence and form are checked. The type is not compared, because a schema may widen
        // it: group_id of qivo_update_task is declared as "string" but published as "string" or
        // "null".
        for (const auto& [key, type] : t.properties) {
            const AgentJSON* property = properties->find(key);
            ASSERT_NE(property, nullptr) << key;
            ASSERT_NE(property->object(), nullptr) << key;
        }

        // Built in the order of the tool's own list, so the schema must keep that order and must
        // give an empty array, not a missing key, when nothing is required.
        JSONArray required(t.required.begin(), t.required.end());
        EXPECT_EQ(schema["required"], AgentJSON(required));
        // A required name that is not a declared property would make the tool unusable: the
        // argument would be demanded by one rule and forbidden by additionalProperties.
        for (const std::string& key : t.required) EXPECT_EQ(t.properties.count(key), 1u) << key;

        // Asks for the schema a second time, so anything that varied between calls, such as the
        // order of members, would show.
        EXPECT_EQ(t.schema().text(), schema.text()) << "schema must be deterministic";
    }
}

// The expected schemas are written out in full: they are what clients validate against.
struct SchemaCase {
    const char* tool;
    // JSON text that must decode; its spacing and line breaks are free, because only the decoded
    // value is compared.
    const char* expected;
};

constexpr SchemaCase fullSchemas[] = {
    {"qivo_get_status",
     R"({"type": "object", "additionalProperties": false, "properties": {}, "required": []})"},
    {"qivo_find_meeting", R"({
        "type": "object", "additionalProperties": false, "required": ["query"],
        "properties": {
            "query": {"type": "string",
                      "description": "Meeting title or its part. Case, \u0451/\u0435 and repeated spaces are ignored."},
            "project_id": {"type": "string"},
            "after": {"type": "string"},
            "before": {"type": "string"},
            "cursor": {"type": "string"},
            "limit": {"type": "integer", "minimum": 1, "maximum": 100, "default": 30}}})"},
    {"qivo_list_tasks", R"({
        "type": "object", "additionalProperties": false, "required": [],
        "properties": {
            "project_id": {"type": "string"},
            "assignee_id": {"type": ["string", "null"]},
            "completed": {"type": "boolean"},
            "date": {"type": ["string", "null"],
                     "description": "Planned calendar day YYYY-MM-DD, not a deadline. Qivo has no separate deadline field."},
            "cursor": {"type": "string"},
            "limit": {"type": "integer", "minimum": 1, "maximum": 100, "default": 30}}})"},
    {"qivo_get_task_project", R"({
        "type": "object", "additionalProperties": false, "required": ["project_id"],
        "properties": {
            "project_id": {"type": "string"},
            "fields": {"type": "string", "enum": ["compact", "full"], "default": "compact"},
            "cursor": {"type": "string"},
            "limit": {"type": "integer", "minimum": 1, "maximum": 100, "default": 100}}})"},
    {"qivo_set_task_date", R"({
        "type": "object", "additionalProperties": false,
        "required": ["task_id", "date", "request_id", "expected_revision"],
        "properties": {
            "task_id": {"type": "string"},
            "date": {"type": ["string", "null"],
                     "description": "Planned calendar day YYYY-MM-DD, not a deadline. Qivo has no separate deadline field."},
            "request_id": {"type": "string", "minLength": 1, "maxLength": 128,
                           "description": "Unique ID, at most 128 characters. Repeat exactly the same tool, ID and arguments after a lost response; never reuse an ID for a new plan."},
            "expected_revision": {"type": "string",
                                  "description": "Content revision from the original read. A conflict applies no changes."}}})"},
    {"qivo_rename_task_group", R"({
        "type": "object", "additionalProperties": false,
        "required": ["project_id", "group_id", "name", "expected_revision", "request_id"],
        "properties": {
            "project_id": {"type": "string"},
            "group_id": {"type": "string",
                         "description": "Task group UUID, distinct from meeting folder_id. Omitted patch fields stay unchanged; null clears only date, group_id or assignee_id."},
            "name": {"type": "string", "description": "Nonempty after trim, at most 4000 UTF-8 bytes."},
            "expected_revision": {"type": "string",
                                  "description": "Content revision from the original read. A conflict applies no changes."},
            "request_id": {"type": "string", "minLength": 1, "maxLength": 128,
                           "description": "Unique ID, at most 128 characters. Repeat exactly the same tool, ID and arguments after a lost response; never reuse an ID for a new plan."}}})"},
    {"qivo_move_meeting", R"({
        "type": "object", "additionalProperties": false,
        "required": ["meeting_id", "project_id", "expected_revision"],
        "properties": {
            "meeting_id": {"type": "string"},
            "project_id": {"type": "string"},
            "folder_id": {"type": ["string", "null"]},
            "expected_revision": {"type": "string",
                                  "description": "Content revision from the original read. A conflict applies no changes."}}})"},
    {"qivo_read_live_events", R"({
        "type": "object", "additionalProperties": false, "required": ["session_id", "after_cursor"],
        "properties": {
            "session_id": {"type": "string"},
            "after_cursor": {"type": "string"},
            "wait_ms": {"type": "integer"},
            "limit": {"type": "integer"}}})"},
    {"qivo_merge_meetings", R"({
        "type": "object", "additionalProperties": false, "required": ["meeting_ids", "request_id"],
        "properties": {
            "meeting_ids": {"type": "array", "items": {"type": "string", "format": "uuid"},
                            "minItems": 2, "maxItems": 2, "uniqueItems": true,
                            "description": "Two meeting IDs in the order they will play. The result goes to the project and folder of the first."},
            "title": {"type": "string", "description": "Nonempty, at most 4000 characters."},
            "request_id": {"type": "string", "minLength": 1, "maxLength": 128,
                           "description": "Unique ID, at most 128 characters. Repeat exactly the same tool, ID and arguments after a lost response; never reuse an ID for a new plan."}}})"},
    {"qivo_get_transcript", R"({
        "type": "object", "additionalProperties": false, "required": ["meeting_id"],
        "properties": {
            "meeting_id": {"type": "string"},
            "from_seconds": {"type": "number"},
            "to_seconds": {"type": "number"},
            "revision": {"type": "string"},
            "format": {"type": "string", "enum": ["segments", "text"], "default": "segments",
                       "description": "segments: the original page of segment objects. text: compact lines '[mm:ss\u2013mm:ss] Speaker: text', one block per page."},
            "max_chars": {"type": "integer", "minimum": 1000, "maximum": 250000, "default": 120000,
                          "description": "Page budget in Unicode code points of text, format=text only."},
            "cursor": {"type": "string"},
            "limit": {"type": "integer", "minimum": 1, "maximum": 100, "default": 30,
                      "description": "Segments per page, format=segments only."}}})"},
};

TEST(AgentToolsSchema, FullSchemas) {
    for (const SchemaCase& c : fullSchemas) {
        SCOPED_TRACE(c.tool);
        // Encodes both sides with the same text() so that they differ only in content. The rows
        // put "required" before or after "properties", so this relies on equal objects having
        // equal text whatever the order of their members.
        EXPECT_EQ(tool(c.tool).schema().text(), AgentJSON::decode(c.expected).text());
    }
}

// Single properties whose schema depends on the tool.
struct PropertyCase {
    const char* tool;
    const char* key;
    // The schema of this one property as JSON text, not of the whole tool.
    const char* expected;
};

// The same key may differ from tool to tool, and these rows hold such pairs. A limit has a range
// and a default in qivo_list_folders but is a bare integer in qivo_get_live_snapshot. A group_id
// may be null in qivo_update_task, where it clears the group, but not in qivo_delete_task_group,
// which must name one. A position is described among groups in one tool and among tasks in
// another.
constexpr PropertyCase propertySchemas[] = {
    {"qivo_search", "meeting_id",
     R"({"type": "string", "description": "Search inside this one meeting only: its title, details, transcript and latest summary, never tasks. Not combinable with project_id, after, before, participant or kind=tasks."})"},
    {"qivo_search", "participant", R"({"type": "string"})"},
    {"qivo_get_meeting", "meeting_id", R"({"type": "string"})"},
    {"qivo_list_folders", "limit", R"({"type": "integer", "minimum": 1, "maximum": 100, "default": 30})"},
    {"qivo_get_live_snapshot", "limit", R"({"type": "integer"})"},
    {"qivo_move_task_group", "position",
     R"({"type": "integer", "minimum": 0, "description": "Final zero-based position among live Task groups in the same project."})"},
    {"qivo_create_task", "position",
     R"({"type": "integer", "minimum": 0, "description": "Final zero-based position among stored tasks in the destination group, including completed tasks. Omit to keep default order."})"},
    {"qivo_create_task", "source_ref",
     R"({"type": "object", "properties": {"meeting_id": {"type": "string", "format": "uuid"}, "quote": {"type": "string"}}, "required": ["meeting_id"]})"},
    {"qivo_create_task", "project_id", R"({"type": "string"})"},
    {"qivo_update_task", "project_id", R"({"type": "string"})"},
    {"qivo_update_task", "group_id",
     R"({"type": ["string", "null"], "description": "Task group UUID, distinct from meeting folder_id. Omitted patch fields stay unchanged; null clears only date, group_id or assignee_id."})"},
    {"qivo_update_task", "assignee_id", R"({"type": ["string", "null"]})"},
    {"qivo_update_task", "notes",
     R"({"type": "string", "description": "At most 32000 characters, subject to the whole task limit of 32000 UTF-8 bytes."})"},
    {"qivo_update_task", "completed", R"({"type": "boolean"})"},
    {"qivo_delete_task_group", "group_id",
     R"({"type": "string", "description": "Task group UUID, distinct from meeting folder_id. Omitted patch fields stay unchanged; null clears only date, group_id or assignee_id."})"},
    {"qivo_delete_task_group", "on_nonempty", R"({"type": "string", "enum": ["root", "move"]})"},
    {"qivo_delete_task_group", "destination_group_id", R"({"type": "string"})"},
    {"qivo_regenerate_summary", "expected_transcript_revision", R"({"type": "string"})"},
    {"qivo_create_task_project", "name",
     R"({"type": "string", "description": "Nonempty after trim, at most 4000 UTF-8 bytes."})"},
};

TEST(AgentToolsSchema, ToolSpecificProperties) {
    for (const PropertyCase& c : propertySchemas) {
        // Names the row as tool and key, for example "qivo_search.participant", since several rows
        // share a tool.
        SCOPED_TRACE(std::string(c.tool) + "." + c.key);
        // Looks at one property only, so a failure points at the key concerned without printing
        // the entire schema of the tool.
        EXPECT_EQ(tool(c.tool).schema()["properties"][c.key].text(), AgentJSON::decode(c.expected).text());
    }
}

TEST(AgentToolsSchema, BatchVocabularyComesFromTaskChangeSchema) {
    // The expected side is taken from TaskChangeSchema itself. What is checked is that the tools
    // publish that shared definition, not what it contains, so a change made there needs no edit
    // here.
    EXPECT_EQ(tool("qivo_create_task").schema()["properties"]["checklist"],
              TaskChangeSchema::checklistSchema());
    // Creating and updating a task must accept the same form of checklist.
    EXPECT_EQ(tool("qivo_update_task").schema()["properties"]["checklist"],
              TaskChangeSchema::checklistSchema());
    // The batch tool is the one place where the complete list of operations appears as an
    // argument.
    EXPECT_EQ(tool("qivo_apply_task_changes").schema()["properties"]["operations"],
              TaskChangeSchema::schema());
    EXPECT_EQ(tool("qivo_delete_task_group").schema()["properties"]["task_revisions"],
              TaskChangeSchema::revisionsSchema());
}

TEST(AgentToolsSchema, ConcurrentFirstUseSeesOneCatalog) {
    // Each test runs in its own process, so these threads race for the first construction.
    constexpr int threads = 8;
    // Sized before any thread starts, so the elements never move and each thread writes only the
    // one at its own index; that is why no lock is needed.
    std::vector<const void*> catalogs(threads);
    std::vector<std::string> texts(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        // The index is captured by value, as the loop goes on changing it, and the vectors by
        // reference, which is sound because all threads are joined before they go out of scope.
        workers.emplace_back([i, &catalogs, &texts] {
            // Keeps the address, not the content: two separately built sets could be equal, but
            // only a single shared one has the same address in every thread.
            catalogs[i] = &AgentTools::mutations();
            // Joins the schemas of the entire catalogue into one text, so a thread that saw a
            // half-built catalogue would end up with a different or shorter one.
            for (const AgentTool& t : AgentTools::all()) texts[i] += t.schema().text();
        });
    }
    // Must come before the results are read, since joining is what makes the writes of the workers
    // visible here; destroying a thread that was not joined would end the program.
    for (std::thread& worker : workers) worker.join();
    // Comparing each thread with the first is enough: if all equal number 0, they equal one
    // another.
    for (int i = 1; i < threads; ++i) {
        EXPECT_EQ(catalogs[i], catalogs[0]);
        EXPECT_EQ(texts[i], texts[0]);
    }
}

}  // namespace
}  // namespace qivo
