// The catalog's static data and the published schemas. Descriptions are what the model reads: every
// word is behaviour, so they are kept verbatim.
#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "catalog/AgentTools.h"
#include "catalog/TaskChangeSchema.h"

namespace qivo {
namespace {

using Properties = std::map<std::string, std::string, std::less<>>;

// The argument set a row names to become a paged tool. Only the type words live here; the bounds
// and default of "limit" are put in later by refineOwn. Rows pass the address of this set, so it
// has to outlive the building of the catalog, which the function-local static ensures.
const Properties& paging() {
    static const Properties set{{"cursor", "string"}, {"limit", "integer"}};
    return set;
}

// Filters shared by the rows that select among meetings. A row that lists this set gets all four
// as optional arguments, since being required is stated separately in the row's last list.
const Properties& meetings() {
    static const Properties set{
        {"project_id", "string"}, {"after", "string"}, {"before", "string"}, {"participant", "string"}};
    return set;
}

// Title lookup has no participant filter.
const Properties& meetingsWithoutParticipant() {
    // Copying the full set and erasing one key keeps the two sets in step: a filter added to
    // meetings() also appears here without a second edit.
    static const Properties set = [] {
        Properties result = meetings();
        result.erase("participant");
        return result;
    }();
    return set;
}

// The nine editable fields of a task, shared by qivo_create_task and qivo_update_task so that both
// accept the same ones. Which of them must be present differs and is decided by each row's
// required list: creation demands title and project_id, an update none of the nine.
const Properties& taskFields() {
    static const Properties set{{"title", "string"},    {"notes", "string"},       {"project_id", "string"},
                                {"group_id", "string"}, {"assignee_id", "string"}, {"date", "string"},
                                {"checklist", "array"}, {"completed", "boolean"},  {"position", "integer"}};
    return set;
}

// What a row says besides its name, description and arguments.
struct Traits {
    // Has no default, unlike the members below, so each constant has to choose a kind. The kind
    // drives changes() and the name sets at the end of the file.
    ToolKind kind;
    // These defaults equal those of AgentTool, so a constant naming only its kind describes a
    // plain structured tool with no additive or open-world mark.
    ToolResultForm resultForm = ToolResultForm::structured;
    // Inverted by AgentTool::annotations(): true here publishes the destructive hint as false.
    bool additive = false;
    bool openWorld = false;
};

// These constants are positional aggregates in the order kind, resultForm, additive, openWorld.
// Members left out take their defaults, so a later flag can only be set by also spelling out the
// ones before it.
constexpr Traits status{ToolKind::status};
constexpr Traits localRead{ToolKind::localRead};
// Still a local read for routing; only the form of the result differs, which allows the text item
// when "format" is "text".
constexpr Traits transcript{ToolKind::localRead, ToolResultForm::plainText};
constexpr Traits appRead{ToolKind::appRead};
constexpr Traits taskChange{ToolKind::taskChange};
// Has the same kind as taskChange, so these tools land in taskMutations() as well; only the
// destructive hint changes.
constexpr Traits taskAddition{ToolKind::taskChange, ToolResultForm::structured, true};
constexpr Traits meetingChange{ToolKind::meetingChange};
constexpr Traits meetingAddition{ToolKind::meetingChange, ToolResultForm::structured, true};
// A summary job runs at a paid cloud provider.
constexpr Traits cloudJob{ToolKind::meetingChange, ToolResultForm::structured, false, true};

// The rows in published order, one add() each: a table, however long, reads best as one.
// NOLINTNEXTLINE(readability-function-size)
std::vector<AgentTool> buildCatalog() {
    std::vector<AgentTool> tools;
    // Avoids reallocation while the rows are added. It is a capacity, not a limit: one row more
    // would still be stored, but the number should follow the catalog's size.
    tools.reserve(37);
    // Builds one row from the tool's own arguments plus any shared sets. The own map is taken by
    // value because it is extended in place before being moved into the row.
    auto add = [&tools](Traits traits, std::string name, std::string description, Properties own,
                        std::initializer_list<const Properties*> shared, std::vector<std::string> required) {
        // Map insertion never overwrites, so on an equal key the row's own type word wins over a
        // shared one, and an earlier shared set over a later one. For qivo_search, 3 own keys, 4
        // meeting filters and 2 paging keys give 9 arguments.
        for (const Properties* set : shared) own.insert(set->begin(), set->end());
        // Positional initialization: the order here must match the member order of AgentTool. The
        // two trailing bools, additive and openWorld, would swap without a compile error.
        tools.push_back({std::move(name), std::move(description), std::move(own), std::move(required),
                         traits.kind, traits.resultForm, traits.additive, traits.openWorld});
    };
    // The one row of kind status. It takes no arguments, so its schema has empty properties and an
    // empty required list.
    add(status, "qivo_get_status", "Connection scope, capabilities and app availability.", {}, {}, {});
    add(localRead, "qivo_list_projects", "Meeting project identities. Task projects have separate IDs.", {},
        {&paging()}, {});
    add(localRead, "qivo_list_meetings",
        "List meetings. after/before use ISO 8601 with timezone; before is exclusive.", {},
        {&meetings(), &paging()}, {});
    // Combines its own keys with both shared sets. That meeting_id excludes most of the other
    // filters is not expressed by the schema's structure; refineOwn adds it to the argument's
    // description.
    add(localRead, "qivo_search",
        "Case-insensitive literal phrase search across current transcripts, latest edited summaries and "
        "tasks. kind: all, meetings, transcript, summary, tasks. Reports unavailable documents. To find a "
        "meeting by its title use qivo_find_meeting; to search inside one known meeting pass meeting_id.",
        {{"query", "string"}, {"kind", "string"}, {"meeting_id", "string"}}, {&meetings(), &paging()},
        {"query"});
    add(localRead, "qivo_find_meeting",
        "Find a meeting by its title before reading anything. Matches the title only and opens no "
        "transcripts, summaries or tasks. Exact title matches come first, then titles containing the query. "
        "unique_exact_id is set when exactly one title matches exactly: read it directly with "
        "qivo_get_transcript. Several exact matches: ask the user for the date or project, never pick one. "
        "No exact match does not mean there is no meeting: check partial matches or use qivo_search. Skip "
        "this step when the user gave a meeting ID.",
        {{"query", "string"}}, {&meetingsWithoutParticipant(), &paging()}, {"query"});
    add(localRead, "qivo_get_meeting", "Meeting metadata and available documents.",
        {{"meeting_id", "string"}}, {}, {"meeting_id"});
    add(localRead, "qivo_list_folders",
        "Folders of a meeting project. Omit folder_id in a move to place the meeting at project root.",
        {{"project_id", "string"}}, {&paging()}, {"project_id"});
    // folder_id is missing from the required list on purpose: omission places the meeting at the
    // project root, and typedProperties therefore also lets it be null. project_id stays a plain
    // required string.
    add(meetingChange, "qivo_move_meeting",
        "Set meeting project and optional folder. Requires current expected_revision. Repeating the same "
        "desired location succeeds. Requires Qivo and meeting writes.",
        {{"meeting_id", "string"},
         {"project_id", "string"},
         {"folder_id", "string"},
         {"expected_revision", "string"}},
        {}, {"meeting_id", "project_id", "expected_revision"});
    add(meetingChange, "qivo_rename_meeting",
        "Set meeting title. Requires current expected_revision. Repeating the same desired title succeeds. "
        "Requires Qivo and meeting writes.",
        {{"meeting_id", "string"}, {"title", "string"}, {"expected_revision", "string"}}, {},
        {"meeting_id", "title", "expected_revision"});
    // Only meeting_ids and request_id are required; title has a default. The type word "array" is
    // a placeholder that refineShared replaces with a schema for exactly two distinct UUIDs.
    add(meetingAddition, "qivo_merge_meetings",
        "Join two finished meetings into a NEW meeting, the second continuing the first; the two stay as "
        "they were. Calls with their own tracks join track by track, anything else as one shared track. "
        "Speakers are identified again over the whole result; speaker names and marks of the two are not "
        "carried. Runs in Qivo for minutes: returns a job, poll qivo_get_merge_job. title defaults to the "
        "first meeting's. One merge at a time. Keep request_id for retries. Requires Qivo and meeting "
        "writes.",
        {{"meeting_ids", "array"}, {"title", "string"}, {"request_id", "string"}}, {},
        {"meeting_ids", "request_id"});
    // An appRead although it belongs to merging: it changes nothing, so it stays out of
    // mutations() and is published as read-only.
    add(appRead, "qivo_get_merge_job",
        "Read a merge started by qivo_merge_meetings: state running (with stage), succeeded, failed (with "
        "error; the user can retry it in Qivo) or cancelled, and the new meeting_id.",
        {{"request_id", "string"}}, {}, {"request_id"});
    add(appRead, "qivo_list_summary_models",
        "Configured providers, selected models and suggestions from this Qivo build. No API keys. Requires "
        "running Qivo.",
        {}, {}, {});
    add(cloudJob, "qivo_regenerate_summary",
        "Start a paid cloud summary using provider and model for this request only. Use a unique request_id "
        "and keep it for retries. Returns a job; poll qivo_get_summary_job. Existing summaries are kept.",
        {{"meeting_id", "string"},
         {"provider", "string"},
         {"model", "string"},
         {"request_id", "string"},
         {"expected_transcript_revision", "string"}},
        {}, {"meeting_id", "provider", "model", "request_id", "expected_transcript_revision"});
    add(appRead, "qivo_get_summary_job",
        "Read summary job status by request_id for this meeting. Interrupted requests are never restarted "
        "automatically.",
        {{"meeting_id", "string"}, {"request_id", "string"}}, {}, {"meeting_id", "request_id"});
    // The one row with the plain-text result form. It carries two page budgets, limit for
    // format=segments and max_chars for format=text; refineOwn describes which applies to which.
    add(transcript, "qivo_get_transcript",
        "Read the accepted transcript. Prefer format=text: compact lines '[mm:ss–mm:ss] Speaker: text', "
        "where adjacent segments of one identified speaker on one track with a pause of at most 2 s share a "
        "line; a whole meeting up to max_chars (default 120000) comes in one call. format=segments (default "
        "for compatibility) returns pages of at most 100 segment objects. In text, continue with "
        "next_cursor: the snapshot keeps speaker names fixed while you read; transcript_changed or "
        "snapshot_expired mean read again without cursor. complete means the end of the selected interval; "
        "from_seconds/to_seconds select overlapping segments. Supply revision to require the current content "
        "hash.",
        {{"meeting_id", "string"},
         {"from_seconds", "number"},
         {"to_seconds", "number"},
         {"revision", "string"},
         {"format", "string"},
         {"max_chars", "integer"}},
        {&paging()}, {"meeting_id"});
    add(localRead, "qivo_get_summary",
        "Read latest user-edited summary or a selected generation, in pages. Summary/transcript freshness is "
        "unknown for legacy data.",
        {{"meeting_id", "string"}, {"generation_id", "string"}}, {&paging()}, {"meeting_id"});
    add(localRead, "qivo_list_task_projects", "Task projects and headings; IDs differ from meeting projects.",
        {}, {&paging()}, {});
    add(localRead, "qivo_list_task_assignees", "Known task assignees.", {}, {&paging()}, {});
    // All arguments are optional filters. Because date and assignee_id may be omitted here,
    // typedProperties publishes both as string or null.
    add(localRead, "qivo_list_tasks",
        "Tasks including completed tasks. date is a planned calendar day YYYY-MM-DD, not a deadline.",
        {{"project_id", "string"}, {"assignee_id", "string"}, {"completed", "boolean"}, {"date", "string"}},
        {&paging()}, {});
    add(localRead, "qivo_get_task", "Task card and revision for optimistic updates.", {{"task_id", "string"}},
        {}, {"task_id"});
    add(taskAddition, "qivo_create_task_project",
        "Add a Task project, not a meeting project. Names are unique ignoring case. Requires unrestricted "
        "Task scope and task writes. Keep request_id for retries.",
        {{"name", "string"}, {"request_id", "string"}}, {}, {"name", "request_id"});
    add(taskAddition, "qivo_create_task_assignee",
        "Add a person to the Task assignee directory, or return the existing name ignoring case. Requires "
        "unrestricted Task scope and task writes. Keep request_id for retries.",
        {{"name", "string"}, {"request_id", "string"}}, {}, {"name", "request_id"});
    add(taskAddition, "qivo_create_task_group",
        "Create a flat task group (heading, sometimes called a folder) at the top of an existing Task "
        "project. Inbox cannot have groups. Requires editing in Qivo and an allowed project. Read "
        "qivo_list_task_projects for existing groups first; duplicate names are allowed. Keep request_id for "
        "retries. Use the returned group.id as group_id in qivo_create_task or qivo_update_task.",
        {{"project_id", "string"}, {"name", "string"}, {"request_id", "string"}}, {},
        {"project_id", "name", "request_id"});
    add(taskChange, "qivo_rename_task_group",
        "Rename a Task group without changing its ID. Not a meeting folder. Retry with identical request_id "
        "and arguments.",
        {{"project_id", "string"},
         {"group_id", "string"},
         {"name", "string"},
         {"expected_revision", "string"},
         {"request_id", "string"}},
        {}, {"project_id", "group_id", "name", "expected_revision", "request_id"});
    // Here position counts groups, not tasks, so refineOwn gives this tool its own wording for it.
    add(taskChange, "qivo_move_task_group",
        "Move a Task group to its final zero-based position among live groups of its project. Other group "
        "IDs stay unchanged. Retry-safe request_id.",
        {{"project_id", "string"},
         {"group_id", "string"},
         {"position", "integer"},
         {"expected_revision", "string"},
         {"request_id", "string"}},
        {}, {"project_id", "group_id", "position", "expected_revision", "request_id"});
    // The last three arguments matter only for a group that still holds tasks, so they are
    // optional and the condition is told in the description. destination_group_id is not among the
    // keys typedProperties makes nullable and stays a plain string.
    add(taskChange, "qivo_delete_task_group",
        "Delete a Task group, never its tasks. Empty deletion needs no policy. Nonempty requires "
        "on_nonempty=root or move, task_revisions for every task left inside, and destination_group_id for "
        "move. No policy or stale task -> no changes. Retry-safe request_id.",
        {{"project_id", "string"},
         {"group_id", "string"},
         {"expected_revision", "string"},
         {"request_id", "string"},
         {"on_nonempty", "string"},
         {"destination_group_id", "string"},
         {"task_revisions", "object"}},
        {}, {"project_id", "group_id", "expected_revision", "request_id"});
    // "operations" is only named as an array here; the shape of a single operation comes from
    // TaskChangeSchema::schema() in refineShared.
    add(taskChange, "qivo_apply_task_changes",
        "Atomically apply 1...200 changes inside one Task project with ONE disk commit. All or nothing. "
        "Operations run in list order; versions refer to the ORIGINAL snapshot. References to created groups "
        "use temp:<temp_id> from an earlier create_group. update_task patches "
        "title/notes/date/assignee_id/completed/checklist (replacement); omitted fields stay unchanged, null "
        "only clears date/assignee_id. Each task allows one update_task plus one move_task with its ORIGINAL "
        "revision. move_task only changes group/order. Dates are planned days, no deadline exists. Keep "
        "request_id and exact arguments for retries. Use qivo_get_task_request after a lost response.",
        {{"project_id", "string"}, {"request_id", "string"}, {"operations", "array"}}, {},
        {"project_id", "request_id", "operations"});
    add(localRead, "qivo_get_task_project",
        "Consistent Task project snapshot: groups/order/revisions, tasks/revisions, open/completed counts. "
        "fields=compact (default, no notes/checklists) or full. Default/max limit=100. complete and "
        "next_cursor describe paging. snapshot_changed requires restarting at page one; never mixes "
        "versions. Task groups differ from meeting folders. date is planned day, not deadline.",
        {{"project_id", "string"}, {"fields", "string"}}, {&paging()}, {"project_id"});
    add(localRead, "qivo_get_task_request",
        "Read durable local Task request result by project_id and request_id, even after app restart or lost "
        "response. applied contains the original result; not_recorded means retry the identical request "
        "safely. No mutation.",
        {{"project_id", "string"}, {"request_id", "string"}}, {}, {"project_id", "request_id"});
    // date is required even though null is a legal value: removing the day must be said
    // explicitly, so a call that merely forgot the key is not read as a removal. typedProperties
    // makes the matching exception for this tool by name, so renaming it means changing both
    // places.
    add(taskChange, "qivo_set_task_date",
        "Set or replace planned day YYYY-MM-DD, or remove it with date: null. This is a calendar day without "
        "time zone, not a deadline. Uses revision and retry-safe request_id.",
        {{"task_id", "string"},
         {"date", "string"},
         {"request_id", "string"},
         {"expected_revision", "string"}},
        {}, {"task_id", "date", "request_id", "expected_revision"});
    // Adds 2 own keys to the 9 task fields, 11 in all. Of these only title, project_id and
    // request_id are required; date, group_id and assignee_id are optional and so become nullable.
    add(taskAddition, "qivo_create_task",
        "Create a task with title, notes, project_id, group_id, assignee_id, date, checklist, completed and "
        "position. IDs, timestamps, sync fields and source=mcp are set by Qivo. Keep request_id for retries. "
        "Requires running Qivo with task writes enabled. Only date, group_id and assignee_id accept null; "
        "omitted fields keep defaults; date is a planned day, no deadline exists; source_ref stores meeting "
        "provenance.",
        {{"request_id", "string"}, {"source_ref", "object"}}, {&taskFields()},
        {"title", "project_id", "request_id"});
    // Only the identity, the request and the revision are required, which is what makes the call a
    // patch. The task fields, title and project_id included, are optional here although creation
    // requires those two.
    add(taskChange, "qivo_update_task",
        "Patch task fields. Keep request_id for retries. Omitted fields remain unchanged. date is a planned "
        "day, not a deadline; a separate deadline is unsupported. Supply current expected_revision; null "
        "clears optional fields. checklist replaces the list: text is required, id is generated when "
        "omitted, isDone defaults to false. completed sets completion; position sets manual order.",
        {{"task_id", "string"}, {"request_id", "string"}, {"expected_revision", "string"}}, {&taskFields()},
        {"task_id", "request_id", "expected_revision"});
    add(taskChange, "qivo_set_task_completed",
        "Complete or reopen a task. Uses current revision and retry-safe request_id.",
        {{"task_id", "string"},
         {"request_id", "string"},
         {"expected_revision", "string"},
         {"completed", "boolean"}},
        {}, {"task_id", "request_id", "expected_revision", "completed"});
    add(taskChange, "qivo_delete_task",
        "Delete through Task's tombstone mechanism. Uses current revision and retry-safe request_id.",
        {{"task_id", "string"}, {"request_id", "string"}, {"expected_revision", "string"}}, {},
        {"task_id", "request_id", "expected_revision"});
    add(localRead, "qivo_list_live_sessions",
        "Discover active sessions in running Qivo, including live-disabled state.", {}, {}, {});
    // Lists limit itself instead of using paging(), since it takes no cursor: reading goes on
    // through qivo_read_live_events. The word "live" in its name keeps refineOwn from applying the
    // page bounds to limit.
    add(localRead, "qivo_get_live_snapshot",
        "First page of the persisted live draft. Continue with qivo_read_live_events and next_cursor. "
        "Settled live text is still a draft.",
        {{"session_id", "string"}, {"limit", "integer"}}, {}, {"session_id"});
    add(localRead, "qivo_read_live_events",
        "Read complete journal lines after a cursor. wait_ms 0...20000 waits for new rows. next_cursor "
        "supports replay; event_id deduplicates. State is authoritative only when Qivo is reachable.",
        {{"session_id", "string"}, {"after_cursor", "string"}, {"wait_ms", "integer"}, {"limit", "integer"}},
        {}, {"session_id", "after_cursor"});
    return tools;
}

// Replaces a property's schema when the tool has that property.
void replace(JSONObject& properties, std::string_view key, AgentJSON schema) {
    // A missing key is left missing, so the refine functions can list rules for arguments without
    // first asking whether the tool has them. The whole schema is overwritten, including a
    // description or null type set earlier, so a replace has to precede any describe for the same
    // key.
    if (AgentJSON* property = properties.find(key)) *property = std::move(schema);
}

// Adds or changes only the description and keeps the type, bounds and null option already there.
// Like replace, it does nothing when the tool lacks the property.
void describe(JSONObject& properties, std::string_view key, std::string_view description) {
    if (AgentJSON* property = properties.find(key)) {
        if (JSONObject* schema = property->object()) schema->set("description", AgentJSON(description));
    }
}

// Held in one place because it is needed twice, by a describe and by the full request_id schema
// that follows it.
constexpr std::string_view requestIDDescription =
    "Unique ID, at most 128 characters. Repeat exactly the same tool, ID and arguments after a lost "
    "response; never reuse an ID for a new plan.";

// Each argument with its type word; a key that may be omitted can also be cleared with null (a
// required one cannot, except the date of qivo_set_task_date, where null removes the planned day).
JSONObject typedProperties(const AgentTool& tool) {
    // First stage of the schema: it fixes which properties exist. The later stages only refine
    // keys found here, so an argument absent from the row cannot slip into the published schema.
    JSONObject s;
    s.reserve(tool.properties.size());
    for (const auto& [key, type] : tool.properties) s.set(key, AgentJSON::object({{"type", type}}));
    // Only these four keys can ever become nullable. Other optional arguments, such as notes or
    // title, may be omitted but do not accept null.
    for (std::string_view key : {"date", "group_id", "assignee_id", "folder_id"}) {
        auto property = tool.properties.find(key);
        if (property == tool.properties.end()) continue;
        const bool isRequired =
            std::find(tool.required.begin(), tool.required.end(), key) != tool.required.end();
        // For qivo_update_task, date is optional and its type becomes ["string", "null"]. For
        // qivo_set_task_date it is required, yet the name test gives the same result. A required
        // key in any other tool would keep its single type.
        if (!isRequired || tool.name == "qivo_set_task_date") {
            // Sets the key again with a fresh schema holding both types. At this stage it holds
            // nothing but the type, so nothing is lost; the description comes later.
            s.set(std::string(key),
                  AgentJSON::object({{"type", AgentJSON::array({property->second, "null"})}}));
        }
    }
    return s;
}

// The schemas of arguments that mean the same in every tool that has them.
void refineShared(JSONObject& s) {
    // From here on, type words too coarse to guide a caller, such as "array" or "object", give way
    // to full schemas. The same rule serves all tools that have the key, so a changed meaning in
    // one tool belongs in refineOwn instead.
    replace(s, "checklist", TaskChangeSchema::checklistSchema());
    replace(
        s, "fields",
        AgentJSON::object(
            {{"type", "string"}, {"enum", AgentJSON::array({"compact", "full"})}, {"default", "compact"}}));
    replace(s, "on_nonempty",
            AgentJSON::object({{"type", "string"}, {"enum", AgentJSON::array({"root", "move"})}}));
    replace(s, "operations", TaskChangeSchema::schema());
    replace(s, "task_revisions", TaskChangeSchema::revisionsSchema());
    // Equal minItems and maxItems fix the length at two, and uniqueItems rules out merging a
    // meeting with itself when the ID is written identically. The order is significant: the first
    // meeting plays first and decides the destination.
    replace(
        s, "meeting_ids",
        AgentJSON::object({{"type", "array"},
                           {"items", AgentJSON::object({{"type", "string"}, {"format", "uuid"}})},
                           {"minItems", 2},
                           {"maxItems", 2},
                           {"uniqueItems", true},
                           {"description",
                            "Two meeting IDs in the order they will play. The result goes to the project and "
                            "folder of the first."}}));

    describe(s, "request_id", requestIDDescription);
    describe(s, "expected_revision",
             "Content revision from the original read. A conflict applies no changes.");
    // Uses describe rather than replace so that the null option given by typedProperties survives.
    // The same holds for group_id below.
    describe(s, "date",
             "Planned calendar day YYYY-MM-DD, not a deadline. Qivo has no separate deadline field.");
    describe(
        s, "group_id",
        "Task group UUID, distinct from meeting folder_id. Omitted patch fields stay unchanged; null clears "
        "only date, group_id or assignee_id.");
    describe(s, "notes", "At most 32000 characters, subject to the whole task limit of 32000 UTF-8 bytes.");
    // Applies to meeting and task titles alike, because the lookup is by key and not by tool.
    describe(s, "title", "Nonempty, at most 4000 characters.");
    describe(s, "name", "Nonempty after trim, at most 4000 UTF-8 bytes.");

    // Adds the length bounds of 1 to 128. Since the whole schema is exchanged, the description has
    // to be given again here or it would be missing from the result.
    replace(s, "request_id",
            AgentJSON::object({{"type", "string"},
                               {"minLength", 1},
                               {"maxLength", 128},
                               {"description", AgentJSON(requestIDDescription)}}));

    // Only meeting_id is required inside the object; quote may be left out. Unlike the outer
    // schema, this one does not forbid further keys.
    replace(
        s, "source_ref",
        AgentJSON::object(
            {{"type", "object"},
             {"properties",
              AgentJSON::object({{"meeting_id", AgentJSON::object({{"type", "string"}, {"format", "uuid"}})},
                                 {"quote", AgentJSON::object({{"type", "string"}})}})},
             {"required", AgentJSON::array({"meeting_id"})}}));
}

// The schemas that depend on the tool.
void refineOwn(JSONObject& s, const std::string& name) {
    // The live tools' limits are bounded by the journal reader, not by the page rules.
    if (name.find("live") == std::string::npos) {
        // qivo_get_task_project defaults to the maximum of 100, other paged tools to 30. A tool
        // with "live" anywhere in its name keeps the bare integer type, so a new tool whose name
        // happens to contain those letters would lose these bounds as well.
        replace(s, "limit",
                AgentJSON::object({{"type", "integer"},
                                   {"minimum", 1},
                                   {"maximum", 100},
                                   {"default", name == "qivo_get_task_project" ? 100 : 30}}));
    }

    if (name == "qivo_get_transcript") {
        // Must run after the replace above, which would otherwise discard this description. The
        // bounds 1 to 100 and the default of 30 remain in place.
        describe(s, "limit", "Segments per page, format=segments only.");
        // The default is "segments", so a client that sends no format gets the paged objects and
        // not the compact text that the tool's description recommends.
        replace(s, "format",
                AgentJSON::object({{"type", "string"},
                                   {"enum", AgentJSON::array({"segments", "text"})},
                                   {"default", "segments"},
                                   {"description",
                                    "segments: the original page of segment objects. text: compact lines "
                                    "'[mm:ss–mm:ss] Speaker: text', one block per page."}}));
        // Counts code points, not bytes: Cyrillic text fills the budget at one per letter although
        // each takes two bytes in UTF-8.
        replace(s, "max_chars",
                AgentJSON::object(
                    {{"type", "integer"},
                     {"minimum", 1000},
                     {"maximum", 250000},
                     {"default", 120000},
                     {"description", "Page budget in Unicode code points of text, format=text only."}}));
    }
    if (name == "qivo_search") {
        // The limits on combining arguments appear only as prose. The schema itself would accept
        // meeting_id together with project_id, so it cannot be relied on to reject that pair.
        describe(
            s, "meeting_id",
            "Search inside this one meeting only: its title, details, transcript and latest summary, never "
            "tasks. Not combinable with project_id, after, before, participant or kind=tasks.");
    }
    if (name == "qivo_find_meeting") {
        describe(s, "query", "Meeting title or its part. Case, ё/е and repeated spaces are ignored.");
    }

    if (name == "qivo_move_task_group") {
        replace(
            s, "position",
            AgentJSON::object(
                {{"type", "integer"},
                 {"minimum", 0},
                 {"description", "Final zero-based position among live Task groups in the same project."}}));
    } else {
        // Reached for all other tools, but it takes effect only where position exists, in
        // qivo_create_task and qivo_update_task. Completed tasks count too, so a caller that sees
        // only open ones would compute the wrong index.
        replace(s, "position",
                AgentJSON::object({{"type", "integer"},
                                   {"minimum", 0},
                                   {"description",
                                    "Final zero-based position among stored tasks in the destination group, "
                                    "including completed tasks. Omit to keep default order."}}));
    }
}

}  // namespace

// Goes from general to specific: bare types, then rules shared by key, then rules for this tool.
// Later stages overwrite earlier ones, so the order must stay. For position in
// qivo_move_task_group it runs from "integer" to a bounded integer with the group wording.
AgentJSON AgentTool::schema() const {
    JSONObject s = typedProperties(*this);
    refineShared(s);
    refineOwn(s, name);
    // Converts each name to a JSON string, keeping the row's order. An empty list still yields an
    // empty array, so "required" is present for every tool.
    JSONArray requiredNames(required.begin(), required.end());
    // With additionalProperties false, a key not in the row is invalid for clients. The internal
    // scope keys that validate can let through are not in the rows and so never show up here.
    return AgentJSON::object({{"type", "object"},
                              {"additionalProperties", false},
                              {"properties", AgentJSON(std::move(s))},
                              {"required", AgentJSON(std::move(requiredNames))}});
}

namespace AgentTools {

// Built by the first caller and kept until the program ends. buildCatalog must not call all() or
// anything that uses it, since re-entering a static's initialization is undefined behaviour.
const std::vector<AgentTool>& all() {
    static const std::vector<AgentTool> tools = buildCatalog();
    return tools;
}

// A linear, case-sensitive scan, which is enough for a catalog of this size.
const AgentTool* find(std::string_view name) {
    const auto& tools = all();
    auto tool =
        std::find_if(tools.begin(), tools.end(), [name](const AgentTool& t) { return t.name == name; });
    // The pointer refers into the static vector, which is never changed after it is built, so
    // callers may keep it and must not delete it.
    return tool == tools.end() ? nullptr : &*tool;
}

namespace {

// Deriving the names from the rows means a new tool joins the right group through its Traits
// alone, with no second list to maintain.
NameSet namesOf(ToolKind kind) {
    NameSet names;
    for (const AgentTool& tool : all()) {
        if (tool.kind == kind) names.insert(tool.name);
    }
    return names;
}

}  // namespace

// Includes the additions, since taskAddition has the same kind: creating a task counts as a
// mutation just as deleting one does.
const NameSet& taskMutations() {
    static const NameSet set = namesOf(ToolKind::taskChange);
    return set;
}

// Also holds qivo_regenerate_summary, which changes no existing summary but is forwarded as a
// meeting change because of its kind.
const NameSet& meetingMutations() {
    static const NameSet set = namesOf(ToolKind::meetingChange);
    return set;
}

const NameSet& mutations() {
    // Starts from a copy of the task names and adds the meeting names. A row has exactly one kind,
    // so the two sets do not overlap: 12 task changes and 4 meeting changes give 16 names.
    static const NameSet set = [] {
        NameSet result = taskMutations();
        result.insert(meetingMutations().begin(), meetingMutations().end());
        return result;
    }();
    return set;
}

// Holds the merge job, summary models and summary job tools. qivo_get_status is not among them
// although it also asks the app, because it has a kind of its own.
const NameSet& appReads() {
    static const NameSet set = namesOf(ToolKind::appRead);
    return set;
}

}  // namespace AgentTools
}  // namespace qivo
