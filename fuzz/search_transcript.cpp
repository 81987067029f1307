// The search reader against the transcript reader over a fuzzed transcript file: the same failure
// (kind, code and message), or the same segments (text, speaker, whether each is a string, the row a
// hit gives in canonical text, its resolved speaker and times) and the same digest. Both read the file one
// after the other, through the library as search reads it, with the simdjson kernel the input's length picks.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "FuzzCheck.h"
#include "OneMeetingLibrary.h"
#include "json/AgentFailure.h"
#include "json/AgentJSON.h"
#include "library/LocalLibrary.h"
#include "library/SearchTranscriptReader.h"
#include "library/TranscriptReader.h"
#include "transcript/AgentParticipants.h"

namespace {

using qivo::AgentJSON;
using qivo::fuzz::require;

constexpr std::string_view meeting = qivo::fuzz::OneMeetingLibrary::meeting;

struct Outcome {
    std::string failure;
    std::string values;
};

std::string describe(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const qivo::AgentFailure*>(&error))
        return "AgentFailure " + failure->code() + " " + failure->message();
    return std::string(typeid(error).name()) + " " + error.what();
}

// What a hit's row takes of segment i: its resolved speaker and its times, from the search reader's
// spans or from the segment as a value.
AgentJSON hitColumns(const qivo::SearchTranscript& document, std::size_t i) {
    const qivo::SearchTranscript::HitFields fields = document.hitFields(i);
    const auto speaker =
        qivo::AgentParticipants::Directory().resolve(fields.speaker, fields.onMe, fields.gap);
    return AgentJSON::array({std::string(speaker.key()),
                             std::string(qivo::AgentParticipants::identityText(speaker.identity())),
                             fields.start, fields.end});
}
AgentJSON hitColumns(const qivo::TranscriptDocument& document, std::size_t i) {
    const AgentJSON row = document.withoutWords(i);
    const auto speaker = qivo::AgentParticipants::Directory().resolve(row);
    return AgentJSON::array({std::string(speaker.key()),
                             std::string(qivo::AgentParticipants::identityText(speaker.identity())),
                             row["startTime"], row["endTime"]});
}

template <typename Reader>
Outcome outcomeOf(Reader& reader, const AgentJSON& entry) {
    try {
        const auto& document = reader.readUnguarded(entry);
        qivo::JSONArray rows;
        for (std::size_t i = 0; i < document.size(); ++i) {
            const auto segment = document[i];
            require(segment.hasText || segment.text.empty());
            require(segment.hasSpeaker || segment.speaker.empty());
            rows.push_back(AgentJSON::array({std::string(segment.text), segment.hasText,
                                             std::string(segment.speaker), segment.hasSpeaker,
                                             document.withoutWords(i).text(), hitColumns(document, i)}));
        }
        return {"", AgentJSON(rows).text() + document.revision()};
    } catch (const std::exception& error) {
        return {describe(error), ""};
    }
}

// The kernels of simdjson this CPU runs, whose first stages the walk must read alike.
std::vector<const simdjson::implementation*> kernels() {
    std::vector<const simdjson::implementation*> supported;
    for (const simdjson::implementation* kernel : simdjson::get_available_implementations()) {
        if (kernel->supported_by_runtime_system()) supported.push_back(kernel);
    }
    require(!supported.empty());
    return supported;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qivo::fuzz::OneMeetingLibrary files("/tmp/qivo-fuzz-search-XXXXXX");
    // Each kernel in turn, by the input's length.
    static const std::vector<const simdjson::implementation*> supported = kernels();
    simdjson::get_active_implementation() = supported[size % supported.size()];
    files.transcript(std::string_view(reinterpret_cast<const char*>(data), size));
    const qivo::LocalLibrary library(files.support, std::nullopt, {}, {});
    const AgentJSON entry = library.meeting(std::string(meeting));
    qivo::TranscriptReader reference(library);
    qivo::SearchTranscriptReader reader(library);
    const Outcome expected = outcomeOf(reference, entry);
    const Outcome got = outcomeOf(reader, entry);
    require(got.failure == expected.failure);
    require(got.values == expected.values);
    return 0;
}
