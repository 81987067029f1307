// AgentParticipants: who speaks in a transcript segment. A segment's speaker key ("me", "others",
// "group", "remote.3", "manual.2", ...) becomes a participant id (voices the user gave one name are
// merged onto the key of lowest rank), a display name (the user's, or a fixed fallback label), whether
// the name is the user's, and the kind of speaker; `list` collects the distinct participants of rows.
// `resolve` is the one-off form; a hot loop prepares a `Directory` once per meeting and asks it per
// segment, which gives the same answers without copying the segment.
// Thread rules: pure functions; a Directory is immutable after construction and may be shared.
// Lifetime: a Speaker views the segment it was resolved from and the Directory that resolved it.
// Failures: none; values of the wrong kind count as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/AgentJSON.h"

namespace qivo::AgentParticipants {

// (group, N): 0 for "remote.N" and "speaker.N", 1 for "manual.N", 2 (with N 0) for every other key.
struct Rank {
    int group = 2;
    std::int64_t number = 0;
    friend auto operator<=>(const Rank&, const Rank&) = default;
};
Rank rank(std::string_view key) noexcept;

enum class Identity : std::uint8_t { gap, collective, localParticipant, meetingParticipant };
// "gap", "collective", "local_participant", "meeting_participant".
std::string_view identityText(Identity identity) noexcept;

// The resolved speaker of one segment.
class Speaker {
  public:
    // The segment's own speaker key ("speaker").
    std::string_view key() const noexcept { return key_; }
    bool gap() const noexcept { return identity_ == Identity::gap; }
    // The canonical key; empty for a gap (where the value is null).
    std::string_view participantId() const noexcept { return gap() ? std::string_view() : participant_; }
    // The display name; empty for a gap (where the value is null).
    std::string_view name() const noexcept;
    bool named() const noexcept { return named_; }
    Identity identity() const noexcept { return identity_; }

    // Sets the five resolved keys on an object.
    void applyTo(JSONObject& object) const;

  private:
    friend class Directory;
    // Long enough for the longest label: "Добавленный участник " and a 64-bit number.
    static constexpr std::size_t labelCapacity = 64;

    std::string_view key_;
    std::string_view participant_;
    std::string_view stored_;  // the directory's name when named_, else unused
    char label_[labelCapacity] = {};
    std::uint8_t labelSize_ = 0;
    bool named_ = false;
    Identity identity_ = Identity::collective;
};

// A meeting's speaker directory ({"speakers": {key: {"name": ...}}}) prepared for many segments: the
// merged canonical keys and the names are worked out once here.
class Directory {
  public:
    Directory() = default;
    explicit Directory(const AgentJSON& directory);

    Speaker resolve(const AgentJSON& segment) const;
    // The same from what resolving reads of a segment: its "speaker" string (none when it has none),
    // whether its "lane" is "me", and its "isGap" (false unless a bool). The Speaker views key.
    Speaker resolve(std::optional<std::string_view> key, bool onMe, bool gap) const;

  private:
    struct Entry {
        std::string key;
        std::size_t canonical;  // index of the canonical key's entry (itself when not merged)
        std::string name;       // the user's name as stored, when named
        bool named;
    };
    const Entry* find(std::string_view key) const noexcept;

    std::vector<Entry> entries_;  // sorted by key bytes
};

// The segment (an object, else an empty one) with "speaker", "participant_id", "speaker_name",
// "speaker_named" and "speaker_identity" set; every other key kept.
AgentJSON resolve(const AgentJSON& segment, const AgentJSON& directory);
AgentJSON resolve(const AgentJSON& segment, const Directory& directory);
// The same, reusing the segment's storage.
AgentJSON resolve(AgentJSON&& segment, const Directory& directory);

// {"participant_id", "name", "named", "identity"} for each distinct string "participant_id" of the
// rows, in order of first appearance.
AgentJSON list(std::span<const AgentJSON> rows);

}  // namespace qivo::AgentParticipants
