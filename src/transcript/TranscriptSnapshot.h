// TranscriptSnapshot: one rendering of a meeting's transcript for one interval, with what a cursor
// checks it against: the query (meeting, format, interval), the transcript revision, the speaker
// directory revision and a fingerprint of what the reader sees (text, participants, speaker revision).
// The rendering is shared, never changed, so copies of a snapshot are cheap.
// Thread rules: an immutable value; copies may be used from any thread.
// Failures: none.
#pragma once

#include <memory>
#include <string>

#include "transcript/TranscriptText.h"

namespace qivo {

struct TranscriptSnapshot {
    std::string id;               // 16 lower-case hexadecimal digits
    std::string query;            // 16 lower-case hexadecimal digits
    std::string revision;         // the accepted transcript's full revision
    std::string speakerRevision;  // revision of the speaker directory value
    std::shared_ptr<const TranscriptText::Rendering> rendering;
    std::string fingerprint;
};

}  // namespace qivo
