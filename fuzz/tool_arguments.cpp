// AgentTools::validate on decoded JSON. The first byte picks the tool, the low bit of the second
// lets the internal scope keys through, the rest is the arguments' JSON text (text that does not
// parse is skipped: the adapter never hands such text to validation). Only "invalid_arguments" may
// escape, and letting the internal keys through never refuses arguments that pass without it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "catalog/AgentTools.h"
#include "json/AgentJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::vector<qivo::AgentTool>& tools = qivo::AgentTools::all();
    const std::string& tool = tools[data[0] % tools.size()].name;
    const bool internalKeys = (data[1] & 1) != 0;
    qivo::AgentJSON arguments;
    try {
        arguments =
            qivo::AgentJSON::decode(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
    } catch (const qivo::JSONParseError&) {
        return 0;
    }

    const auto validate = [&](bool internal) {
        return qivo::fuzz::succeedsOrFailsWith(
            "invalid_arguments", [&] { qivo::AgentTools::validate(tool, arguments, internal); });
    };
    const bool passed = validate(internalKeys);
    if (passed && !internalKeys) qivo::fuzz::require(validate(true));
    return 0;
}
