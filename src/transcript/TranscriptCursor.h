// TranscriptCursor: where an agent's next page of a transcript's text starts, and what it must still
// match: "t1." + snapshot id + "." + transcript revision (16 digits) + "." + fingerprint (16 digits) +
// "." + query + "." + the decimal offset in Unicode scalars. Cursors are agent input: decoding is
// strict and says only whether the text is a cursor; the tool decides what to report.
// Thread rules: a plain value.
// Failures: none; a text that is not a cursor decodes to none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qivo {

struct TranscriptCursor {
    std::string snapshot;     // 16 lower-case hexadecimal digits, as are the next three
    std::string revision;     // the first 16 of the transcript's revision
    std::string fingerprint;  // the first 16 of the snapshot's fingerprint
    std::string query;
    std::int64_t offset = 0;  // never negative

    std::string encoded() const;
    // Exactly six parts split at "."; "t1"; four groups of 16 digits of "0123456789abcdef"; a base-10
    // integer of 64 bits, not negative, with an optional sign.
    static std::optional<TranscriptCursor> decode(std::string_view text);

    friend bool operator==(const TranscriptCursor&, const TranscriptCursor&) = default;
};

}  // namespace qivo
