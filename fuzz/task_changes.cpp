// TaskChangeSchema::validate on any JSON array: the only failure it may raise is
// "invalid_arguments". Text that does not parse, or is not an array, is skipped.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "catalog/TaskChangeSchema.h"
#include "json/AgentJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qivo::AgentJSON operations;
    try {
        operations = qivo::AgentJSON::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const qivo::JSONParseError&) {
        return 0;
    }
    const qivo::JSONArray* list = operations.array();
    if (list == nullptr) return 0;
    qivo::fuzz::succeedsOrFailsWith("invalid_arguments", [&] { qivo::TaskChangeSchema::validate(*list); });
    return 0;
}
