// TaskChangeSchema: the vocabulary of the batch tool's "operations": the published JSON Schema and
// the local check that runs before a batch is forwarded. Tables are built once, thread-safely, on
// first use; `schema()` assembles a fresh value each call.
// Failures: `validate` throws AgentFailure "invalid_arguments".
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json/AgentJSON.h"

namespace qivo::TaskChangeSchema {

inline constexpr std::size_t maxOperations = 200;

struct Definition {
    std::map<std::string, std::string, std::less<>> fields;  // field name -> JSON type name
    std::vector<std::string> required;
};

// Operation name -> definition, ordered by name.
const std::map<std::string, Definition, std::less<>>& definitions();
// The fields an update_task may change -> JSON type name.
const std::map<std::string, std::string, std::less<>>& patchFields();

AgentJSON schema();
const AgentJSON& checklistSchema();
const AgentJSON& revisionsSchema();

void validate(const JSONArray& operations);

}  // namespace qivo::TaskChangeSchema
