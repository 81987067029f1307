// MeetingRows: what the meeting list reads of the visible meetings of one registry text, in the
// library's order: each meeting's card as canonical text, and the fields the list's filters look at.
// Made in one walk over the registry's tape, without building its tree, where the tape reads the
// text as the decoder does; otherwise from the parsed meetings. Both give the same rows, and each
// card text is what LocalLibrary::appendCardText writes for the meeting.
// A card's revision is taken from the rows of an earlier text where the meeting's card is otherwise
// the same (its revision hashes members of the card only), so a changed registry hashes the
// revisions of its changed meetings alone. Given the earlier text too, an entry whose bytes are those
// of an earlier entry (at the same place, or as far from the end) takes that entry's row as it is,
// unwritten: equal bytes read as equal values. Only the entries of the changed part of the text are
// walked and written; the entries' places cost 12 bytes per entry.
// Thread rules: an immutable value once made; share it between threads freely.
// Failures: the makers throw what LocalLibrary::registry throws for the text (AgentFailure
// "unsupported_format"); none otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/AgentJSON.h"

namespace qivo {

class MeetingRows {
  public:
    // The most text the rows of one registry may hold, for a registry of `bytes` bytes: beyond it (a
    // registry of many tiny entries, whose cards are larger than they are) the rows are not made from
    // the tape and the parsed meetings serve instead.
    static constexpr std::size_t textLimit(std::size_t bytes) { return 4 * bytes + (std::size_t{1} << 20); }

    std::size_t size() const noexcept { return rows_.size(); }
    std::string_view card(std::size_t row) const noexcept;
    // The entry's "projectID" and "createdAt" when they are strings.
    std::optional<std::string_view> projectID(std::size_t row) const noexcept;
    std::optional<std::string_view> createdAt(std::size_t row) const noexcept;
    // The entry's participants when its "participants" is an array (an element that is no string
    // reads as the empty text), put into names; false when it is not an array.
    bool participants(std::size_t row, std::vector<std::string_view>& names) const;
    // The row of the earlier rows given to the maker whose card text is this row's, byte for byte,
    // where that is known.
    std::optional<std::size_t> earlierRow(std::size_t row) const noexcept;
    // About the memory the rows hold.
    std::size_t footprint() const noexcept;

    // The keys on which the visibility and order of a registry's entries rest (a missing or non-string
    // value reads as the empty text); the indices of the visible entries in the library's order:
    // not being moved or deleted, inside the meeting scope, newest first, then by id.
    struct EntryKeys {
        bool pending = false;  // "pendingOperation" present and not null
        std::string_view projectID;
        std::string_view createdAt;
        std::string_view id;
    };
    static std::vector<std::size_t> visibleOrder(const std::vector<EntryKeys>& entries,
                                                 const std::set<std::string>& meetingProjects);

    // Rows of meetings already visible and in order.
    static MeetingRows ofMeetings(const std::vector<AgentJSON>& meetings, const MeetingRows* earlier);
    // The rows of a registry text (visibility and order as LocalLibrary::visibleMeetings), read from
    // its tape; none where the tape can not decide the text or the rows would pass textLimit.
    // padded: the text may be read past its end (JSONDecoder::readTape). earlierBytes: the text the
    // earlier rows were made from, under the same scope (else no row is taken over whole).
    static std::optional<MeetingRows> ofRegistryText(std::string_view bytes,
                                                     const std::set<std::string>& meetingProjects,
                                                     const MeetingRows* earlier, bool padded = false,
                                                     std::string_view earlierBytes = {});

  private:
    struct Text {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        bool present = false;
    };
    static constexpr std::uint32_t none = 0xFFFFFFFF;
    // A row's texts all lie in text_ from its card on, up to the next row's card.
    struct Row {
        Text card;
        std::uint32_t revision = 0;  // where the revision's hexadecimal digits begin in the card text
        Text projectID;
        Text createdAt;
        Text id;
        std::uint32_t participants = 0;  // the first of the row's names in names_
        std::uint32_t participantCount = 0;
        bool participantsArray = false;
        std::uint32_t earlier = none;  // the earlier row with the same card text
    };
    // An element of the registry's "recordings": its bytes in the text (from its first byte up to
    // the comma or bracket after it) and its row, none when it is not visible.
    struct Entry {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        std::uint32_t row = none;
        std::uint32_t end() const noexcept { return offset + size; }
    };
    friend struct MeetingRowsBuilder;
    friend struct RecordingSpans;
    friend struct EntryPlans;

    std::string_view view(const Text& text) const noexcept { return {text_.data() + text.offset, text.size}; }
    // The order keys of a visible row, as the entry gave them.
    EntryKeys keys(std::size_t row) const noexcept;
    // The bytes of text_ that the row's texts take.
    std::size_t blockSize(std::size_t row) const noexcept;

    std::string text_;
    std::vector<Row> rows_;
    std::vector<Text> names_;
    std::vector<Entry> entries_;  // empty when the rows were not made from a text's entries
    std::size_t textSize_ = 0;    // the size of that text
};

}  // namespace qivo
