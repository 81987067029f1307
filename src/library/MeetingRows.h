// MeetingRows: what the meeting list reads of the visible meetings of one registry text, in the
// library's order: each meeting's card as canonical text, and the fields the list's filters look at.
// Made in one walk over the registry's tape, without building its tree, where the tape reads the
// text as the decoder does; otherwise from the parsed meetings. Both give the same rows, and each
// card text is what LocalLibrary::appendCardText writes for the meeting.
// A card's revision is taken from the rows of an earlier text where the meeting's card is otherwise
// the same (its revision hashes members of the card only), so a changed registry hashes the
// revisions of its changed meetings alone.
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
    // padded: the text may be read past its end (JSONDecoder::readTape).
    static std::optional<MeetingRows> ofRegistryText(std::string_view bytes,
                                                     const std::set<std::string>& meetingProjects,
                                                     const MeetingRows* earlier, bool padded = false);

  private:
    struct Text {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        bool present = false;
    };
    struct Row {
        Text card;
        std::uint32_t revision = 0;  // where the revision's hexadecimal digits begin in the card text
        Text projectID;
        Text createdAt;
        std::uint32_t participants = 0;  // the first of the row's names in names_
        std::uint32_t participantCount = 0;
        bool participantsArray = false;
    };
    friend struct MeetingRowsBuilder;

    std::string_view view(const Text& text) const noexcept { return {text_.data() + text.offset, text.size}; }

    std::string text_;
    std::vector<Row> rows_;
    std::vector<Text> names_;
};

}  // namespace qivo
