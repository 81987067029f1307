// The two JSON readers of JSONDecoder on arbitrary bytes: the decoder (simdjson's tape where it reads
// the text the same, the on-demand reader elsewhere) and the on-demand reader alone accept exactly the
// same texts, refuse the rest with the same message, and give identical values: the same cases, the
// same bytes of every string and key, the same bits of every number (the sign of a zero included).
// Where the tape reader alone gives a value, it is that same value; where the tape is read in place,
// the text is one the decoder accepts, and its canonical text is the decoded value's.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "json/JSONDecoder.h"
#include "json/TapeValue.h"

namespace {

using qivo::AgentJSON;
using qivo::fuzz::require;

bool identical(const AgentJSON& a, const AgentJSON& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case AgentJSON::Kind::null:
            return true;
        case AgentJSON::Kind::boolean:
            return a.boolean() == b.boolean();
        case AgentJSON::Kind::number:
            return std::bit_cast<std::uint64_t>(*a.number()) == std::bit_cast<std::uint64_t>(*b.number());
        case AgentJSON::Kind::string:
            return *a.string() == *b.string();
        case AgentJSON::Kind::array: {
            const auto &x = *a.array(), &y = *b.array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!identical(x[i], y[i])) return false;
            }
            return true;
        }
        case AgentJSON::Kind::object: {
            const auto &x = *a.object(), &y = *b.object();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !identical(i->second, j->second)) return false;
            }
            return true;
        }
    }
    return false;
}

// The value, or the refusal's message.
struct Outcome {
    std::optional<AgentJSON> value;
    std::string refusal;
};

template <typename Read>
Outcome outcome(Read read) {
    try {
        return {read(), {}};
    } catch (const qivo::JSONParseError& error) {
        return {std::nullopt, error.what()};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Outcome reference = outcome([&] { return qivo::JSONDecoder::decodeOnDemand(input); });
    const Outcome decoded = outcome([&] { return qivo::JSONDecoder::decode(input); });
    require(reference.value.has_value() == decoded.value.has_value());
    if (!reference.value) {
        require(reference.refusal == decoded.refusal);
    } else {
        require(identical(*reference.value, *decoded.value));
    }
    // The tape alone never gives a value that the on-demand reader would not.
    if (std::optional<AgentJSON> tape = qivo::JSONDecoder::decodeTape(input)) {
        require(reference.value && identical(*reference.value, *tape));
    }
    std::string inPlace;
    if (qivo::JSONDecoder::readTape(input, [&](const qivo::TapeValue& root) { root.appendText(inPlace); })) {
        require(decoded.value && inPlace == decoded.value->text());
    }
    return 0;
}
