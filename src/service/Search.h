// Search: `qivo_search`, the literal phrase found ignoring case and diacritics in the connection's
// meetings (title and details), their accepted transcripts segment by segment, their latest summaries
// and the tasks. Every call reads every visible document again (nothing is kept: "full_scan"); the
// meetings are scanned on the worker pool in batches, each batch's documents guarded by one registry
// read after all of them, and merged in library order as batches finish, so the hits are exactly
// those of a one-thread scan and the page identity is hashed while the scan runs. Reached through
// `searchTools()` (ToolRoutes.h); `search` is the same with a chosen pool.
// Thread rules: calls run concurrently; each keeps its own readers and buffers per worker.
// Failures: AgentFailure "invalid_arguments" and "module_unavailable" for the refusals, the failures
// of the registry, `meeting` and `tasks` and of paging; platform::CancelledError once stop is
// requested. Unreadable transcripts and summaries never fail a search.
#pragma once

#include <cstddef>
#include <stop_token>

#include "access/MCPAccessPolicy.h"
#include "json/AgentJSON.h"
#include "library/LocalLibrary.h"
#include "platform/WorkerPool.h"

namespace qivo {

// Grapheme clusters of context before and after the match in a hit's snippet.
inline constexpr std::size_t snippetBefore = 150;
inline constexpr std::size_t snippetAfter = 350;

AgentJSON search(const LocalLibrary& library, const AgentJSON& arguments, MCPModuleAccess modules,
                 std::stop_token stop, platform::WorkerPool& pool = platform::WorkerPool::shared());

}  // namespace qivo
