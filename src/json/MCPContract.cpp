/*
 * Builds one JSON object of feature flags and numeric limits on first use and lends every caller
 * that same object.
 */
#include "json/MCPContract.h"

namespace qivo::MCPContract {

const AgentJSON& capabilities() {
    // A function-local static is initialised once even if threads race here, and the returned
    // reference stays valid until static destruction at exit.
    static const AgentJSON value = AgentJSON::object({
        {"task_batch_updates", true},
        {"task_groups", true},
        {"atomic_task_batch", true},
        {"task_project_snapshot", true},
        {"task_request_receipts", true},
        {"task_deadline", false},
        {"max_batch_operations", 200},
        {"max_page_tasks", 100},
        {"max_request_bytes", 1048576},
        {"find_meeting", true},
        {"search_in_meeting", true},
        {"transcript_text_format", true},
        {"max_transcript_chars", 250000},
    });
    return value;
}

}  // namespace qivo::MCPContract
