// ParserBuffers: how much a simdjson parser kept per thread may hold between calls. A parser grows to
// the largest document it has read; kept as it is, one burst of large documents would stay resident
// in every thread that read one. After each call a parser whose buffers are sized for more than a
// bound is replaced by an empty one, so what stays is bounded by threads x that bound.
// Thread rules: a lease is for the thread that owns the parser, for one call.
// Failures: none.
#pragma once

#include <cstddef>
#include <utility>

namespace qivo::json {

// Bytes of document that a kept parser may be sized for after a call: documents read per request
// (arguments, settings, registries, task lists) stay below it and reuse their parser.
inline constexpr std::size_t keptParserCapacity = std::size_t{8} << 20;

// Holds a kept parser for one call; on leaving, also by an exception, releases its buffers when they
// grew past `kept` bytes of document.
template <typename Parser>
class ParserLease {
  public:
    explicit ParserLease(Parser& parser, std::size_t kept = keptParserCapacity)
        : parser_(parser), kept_(kept) {}
    ~ParserLease() {
        if (parser_.capacity() > kept_) parser_ = Parser();
    }
    ParserLease(const ParserLease&) = delete;
    ParserLease& operator=(const ParserLease&) = delete;

    Parser& parser() { return parser_; }

  private:
    Parser& parser_;
    std::size_t kept_;
};

// The same for a per-thread scratch vector: cleared after each call, and its storage given back when
// it holds room for more than `kept` elements.
template <typename Vector>
class ScratchLease {
  public:
    ScratchLease(Vector& scratch, std::size_t kept) : scratch_(scratch), kept_(kept) {}
    ~ScratchLease() {
        scratch_.clear();
        if (scratch_.capacity() > kept_) Vector().swap(scratch_);
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

  private:
    Vector& scratch_;
    std::size_t kept_;
};

}  // namespace qivo::json
