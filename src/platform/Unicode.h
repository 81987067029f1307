// Unicode: counting and cutting UTF-8 text by Unicode scalars and by grapheme clusters (ICU's rules,
// no locale), and the White_Space property. Offsets are byte offsets into the UTF-8 text; cuts never
// fall inside a scalar. ASCII text takes a fast path that allocates nothing.
// Thread rules: free functions are safe from any thread (each thread keeps its own break iterator);
// a GraphemeBreaks belongs to one thread at a time and views text that must outlive it.
// Failures: none; bytes that are not UTF-8 count as one scalar (and one cluster) each.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace qivo::unicode {

// Whether every byte is below 0x80: the texts that take the fast paths.
bool asciiOnly(std::string_view text) noexcept;

// The scalar starting at offset, and offset moved past it. Offset must be below text.size().
char32_t nextScalar(std::string_view text, std::size_t& offset) noexcept;

std::size_t scalarCount(std::string_view text) noexcept;
// Bytes taken by the first `count` scalars (the whole text when it has fewer).
std::size_t scalarPrefix(std::string_view text, std::size_t count) noexcept;

std::size_t graphemeCount(std::string_view text);
// The text cut into consecutive pieces of `clusters` grapheme clusters (the last may be shorter);
// no pieces for the empty text. clusters must be positive.
std::vector<std::string_view> graphemeChunks(std::string_view text, std::size_t clusters);

// Repeated boundary questions over one text, without building its boundary list.
class GraphemeBreaks {
  public:
    explicit GraphemeBreaks(std::string_view text);
    ~GraphemeBreaks();
    GraphemeBreaks(const GraphemeBreaks&) = delete;
    GraphemeBreaks& operator=(const GraphemeBreaks&) = delete;

    // 0 and text.size() are boundaries.
    bool isBoundary(std::size_t offset);
    // The first boundary after offset (text.size() when none).
    std::size_t following(std::size_t offset);
    // The last boundary before offset (0 when none).
    std::size_t preceding(std::size_t offset);

  private:
    struct State;
    std::string_view text_;
    bool ascii_;
    std::unique_ptr<State> state_;
};

// The Unicode White_Space property.
bool isWhiteSpace(char32_t c) noexcept;
// The text without leading and trailing White_Space.
std::string_view trimWhiteSpace(std::string_view text) noexcept;
// The runs of the text between White_Space, empty runs dropped.
std::vector<std::string_view> splitWhiteSpace(std::string_view text);

}  // namespace qivo::unicode
