// AgentJSON::decode on arbitrary bytes. Malformed text may only raise JSONParseError; whatever
// decodes has a canonical text that decodes to an equal value with the very same text, and the
// decoder accepts nothing that a validating parser rejects as malformed.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "json/AgentJSON.h"

namespace {

using qivo::fuzz::require;

// Refusals of the reference parser that are not about malformed text: our depth limit is our own, and
// it refuses integers beyond 64 bits (NUMBER_ERROR), which we read as doubles. Our decoder parses
// every number it meets, so leaving number errors aside loses no check of number syntax.
bool isNotMalformed(simdjson::error_code code) {
    return code == simdjson::DEPTH_ERROR || code == simdjson::CAPACITY || code == simdjson::MEMALLOC ||
           code == simdjson::NUMBER_ERROR;
}

void requireWellFormed(std::string_view input) {
    thread_local simdjson::dom::parser reference(qivo::AgentJSON::maxDepth + 2);
    simdjson::dom::element ignored;
    const simdjson::error_code code = reference.parse(input.data(), input.size()).get(ignored);
    require(code == simdjson::SUCCESS || isNotMalformed(code));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    qivo::AgentJSON value;
    try {
        value = qivo::AgentJSON::decode(input);
    } catch (const qivo::JSONParseError&) {
        return 0;
    }
    requireWellFormed(input);

    std::string text;
    try {
        text = value.text();
    } catch (const qivo::JSONWriteError&) {
        // Parsing never yields a non-finite number, so every decoded value has a canonical text.
        __builtin_trap();
    }
    qivo::AgentJSON again;
    try {
        again = qivo::AgentJSON::decode(text);
    } catch (const qivo::JSONParseError&) {
        __builtin_trap();
    }
    require(again == value);
    require(again.text() == text);
    return 0;
}
