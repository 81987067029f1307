// JSONDecoder: UTF-8 JSON text to AgentJSON. simdjson's DOM parser, whose kernel is chosen for the CPU
// at run time (AVX2, AVX-512, SSE4.2, NEON or portable), validates the text and builds a tape that the
// value is read from. Where the tape could read a text differently from simdjson's on-demand reader
// (any refusal, an integer beyond 64 bits, an integer -0 whose sign the tape drops, an exponent of
// twenty digits or more that only the tape accepts) the on-demand reader reads it instead, and its
// verdict and values stand: the two readers accept the same texts and give the same values.
// Thread rules: safe from any thread; each thread keeps its own parsers, whose buffers are released
// after a call that needed more than json::keptParserCapacity bytes of document, and its own memo of
// key orders (json::KeyOrderMemo, bounded).
// Failures: JSONParseError with simdjson's message (or the depth limit's) for malformed text, nesting
// deeper than AgentJSON::maxDepth, and numbers out of the double range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "json/AgentJSON.h"

namespace qivo {

class TapeValue;

class JSONDecoder {
  public:
    // The decoder behind AgentJSON::decode.
    static AgentJSON decode(std::string_view json);

    // Each reader alone, for the tests that compare them. The tape reader gives none where the
    // on-demand reader must decide; the on-demand reader decides every text.
    static std::optional<AgentJSON> decodeTape(std::string_view json);
    static AgentJSON decodeOnDemand(std::string_view json);

    // Calls read(root) on the text's tape and returns true where the tape reads the text as decode
    // does (but for the sign of a number -0); returns false without calling it where decode must
    // decide (malformed texts among them).
    // What read throws passes through. padded: tapePadding bytes past the text's end may be read
    // (the text's string has room for them), so the parser needs no copy of it.
    static constexpr std::size_t tapePadding = 64;
    static bool readTape(std::string_view json, const std::function<void(const TapeValue&)>& read,
                         bool padded = false);
    // readTape that also hands read where the text's structural characters are, in order: simdjson's
    // stage-1 index (each brace, bracket, colon and comma, and the first byte of each other token),
    // valid while read runs.
    using IndexedRead = std::function<void(const TapeValue&, std::span<const std::uint32_t>)>;
    static bool readTapeIndexed(std::string_view json, const IndexedRead& read, bool padded = false);

    // The name of the kernel the tape reader runs on this CPU ("haswell", "icelake", "fallback"...).
    static std::string_view tapeKernel();

  private:
    friend class TapeValue;
    struct Tape;
    struct OnDemand;
};

}  // namespace qivo
