/*
 * Turns a segment's speaker key into a participant id, a display name and an identity, and writes
 * them onto the segment's JSON object. A Directory first flattens the meeting's speakers into
 * entries and links those of one name to a canonical entry. Resolving a segment then looks its key
 * up, follows that link and takes the stored name or builds a label. Collecting participants comes
 * last, since it reads the keys that applyTo sets.
 */
#include "transcript/AgentParticipants.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_set>

#include "platform/Unicode.h"

namespace qivo::AgentParticipants {
namespace {

constexpr std::string_view labelMe = "Я";
constexpr std::string_view labelGroup = "Несколько голосов";
constexpr std::string_view labelOthers = "Другие участники";
// This label and the next end in a space because the number is appended straight after them.
constexpr std::string_view labelManual = "Добавленный участник ";
constexpr std::string_view labelRemote = "Участник ";

// A decimal integer with an optional sign, digits only, within the 64-bit range.
bool parseNumber(std::string_view text, std::int64_t& number) noexcept {
    // from_chars takes a "-" but no "+", so the plus is removed here; the second check keeps "+-5"
    // from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return false;
    }
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, number);
    return error == std::errc() && stop == end;
}

// A name made only of space separators and tabs is no name.
bool blank(std::string_view text) noexcept {
    // Empty text falls through to true and so counts as blank. A no-break space is a space
    // separator and is blank too, while a line feed is a control character and makes the text a
    // name.
    std::size_t offset = 0;
    while (offset < text.size()) {
        const char32_t c = unicode::nextScalar(text, offset);
        if (c != U'\t' && u_charType(static_cast<UChar32>(c)) != U_SPACE_SEPARATOR) return false;
    }
    return true;
}

const std::string* nameOf(const AgentJSON& entry) noexcept {
    const JSONObject* object = entry.object();
    if (object == nullptr) return nullptr;
    const AgentJSON* name = object->find("name");
    return name != nullptr ? name->string() : nullptr;
}

}  // namespace

// Splits the key at dots and skips empty pieces, so "remote..3" ranks as "remote.3" does. A third
// non-empty piece, a missing number or one that does not parse gives the default rank, group 2.
Rank rank(std::string_view key) noexcept {
    std::string_view pieces[2];
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t dot = key.find('.', start);
        if (dot == std::string_view::npos) dot = key.size();
        if (dot > start) {
            if (count == 2) return {};
            pieces[count++] = key.substr(start, dot - start);
        }
        start = dot + 1;
    }
    Rank result;
    if (count != 2 || !parseNumber(pieces[1], result.number)) return {};
    // The defaulted comparison looks at group before number, so "remote.9" ranks below "manual.1".
    result.group = pieces[0] == "remote" || pieces[0] == "speaker" ? 0 : pieces[0] == "manual" ? 1 : 2;
    return result;
}

std::string_view identityText(Identity identity) noexcept {
    switch (identity) {
        case Identity::gap:
            return "gap";
        case Identity::collective:
            return "collective";
        case Identity::localParticipant:
            return "local_participant";
        case Identity::meetingParticipant:
            return "meeting_participant";
    }
    return "meeting_participant";
}

std::string_view Speaker::name() const noexcept {
    // The label view points into this Speaker's own buffer, so it must not outlive this object,
    // even when the segment and the Directory do.
    return named_ ? stored_ : std::string_view(label_, labelSize_);
}

void Speaker::applyTo(JSONObject& object) const {
    // Every value is built before the object changes: the views may point into the object itself.
    AgentJSON key(key_);
    AgentJSON participant = gap() ? AgentJSON() : AgentJSON(participant_);
    AgentJSON name = gap() ? AgentJSON() : AgentJSON(this->name());
    object.set("speaker", std::move(key));
    object.set("participant_id", std::move(participant));
    object.set("speaker_name", std::move(name));
    object.set("speaker_named", named_);
    object.set("speaker_identity", AgentJSON(identityText(identity_)));
}

Directory::Directory(const AgentJSON& directory) {
    const JSONObject* speakers = directory["speakers"].object();
    // With no entries, every key later resolves to itself and gets a fallback label.
    if (speakers == nullptr) return;
    // Only object entries matter: any other value neither names nor merges a key.
    for (const auto& [key, value] : *speakers) {
        if (value.object() == nullptr) continue;
        const std::string* name = nameOf(value);
        const bool named = name != nullptr && !blank(*name);
        // Each entry starts as its own canonical, since entries_.size() is its index to be.
        // Entries keep the object's iteration order and are not sorted here, yet find bisects
        // them, so that order has to be ascending by key bytes.
        entries_.push_back({key, entries_.size(), named ? *name : std::string(), named});
    }
    // Keys of rank group 0 or 1 that carry the same name merge onto the lowest rank; of equal ranks the
    // first key in byte order wins, so the choice is the same at every call. A blank name is no name,
    // so it merges nothing: voices the user left unnamed stay apart.
    std::map<std::string_view, std::size_t> lowest;
    // Counts only object values, as the first pass did, so that index and entries_ stay in step.
    // All three loops must skip the same values.
    std::size_t index = 0;
    for (const auto& [key, value] : *speakers) {
        if (value.object() == nullptr) continue;
        const std::string* name = nameOf(value);
        const std::size_t self = index++;
        // Keys such as "me" and "others" have group 2, so a name they share with "remote.3" merges
        // nothing.
        if (!entries_[self].named || rank(key).group > 1) continue;
        auto [it, inserted] = lowest.try_emplace(*name, self);
        // If "manual.1" and "remote.3" are both named Anna, "manual.1" is entered first with rank
        // (1, 1), then "remote.3" with (0, 3) replaces it. The strict comparison keeps the earlier
        // key on a tie.
        if (!inserted && rank(key) < rank(entries_[it->second].key)) it->second = self;
    }
    // Linking needs a pass of its own: in that example "manual.1" is visited before the lowest key
    // of its name is known. Every name looked up here was entered by the previous pass, so at()
    // finds it.
    index = 0;
    for (const auto& [key, value] : *speakers) {
        if (value.object() == nullptr) continue;
        const std::string* name = nameOf(value);
        Entry& entry = entries_[index++];
        if (!entry.named || rank(key).group > 1) continue;
        entry.canonical = lowest.at(*name);
    }
}

const Directory::Entry* Directory::find(std::string_view key) const noexcept {
    // lower_bound gives the first entry not below the key, which may be a different key or the
    // end, hence the check after it.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& entry, std::string_view k) { return entry.key < k; });
    return it != entries_.end() && it->key == key ? &*it : nullptr;
}

Speaker Directory::resolve(const AgentJSON& segment) const {
    std::optional<std::string_view> key;
    bool onMe = false;
    bool gap = false;
    if (const JSONObject* base = segment.object()) {
        if (const AgentJSON* speaker = base->find("speaker");
            speaker != nullptr && speaker->string() != nullptr)
            key = *speaker->string();
        const AgentJSON* lane = base->find("lane");
        onMe = lane != nullptr && lane->string() != nullptr && *lane->string() == "me";
        if (const AgentJSON* isGap = base->find("isGap")) gap = isGap->boolean().value_or(false);
    }
    return resolve(key, onMe, gap);
}

Speaker Directory::resolve(std::optional<std::string_view> key, bool onMe, bool gap) const {
    Speaker speaker;
    // A segment without a string key falls back on its lane. A key that is present wins, even an
    // empty one.
    speaker.key_ = key ? *key : onMe ? std::string_view("me") : std::string_view("others");

    const Entry* entry = find(speaker.key_);
    const Entry* canonical = entry != nullptr ? &entries_[entry->canonical] : nullptr;
    // A key the directory does not list is its own participant id.
    speaker.participant_ = canonical != nullptr ? std::string_view(canonical->key) : speaker.key_;
    // Returns before any name is set, so a gap has named_ false and an empty label.
    if (gap) {
        speaker.identity_ = Identity::gap;
        return speaker;
    }
    const std::string_view pid = speaker.participant_;
    speaker.identity_ = pid == "others" || pid == "group" ? Identity::collective
                        : pid == "me"                     ? Identity::localParticipant
                                                          : Identity::meetingParticipant;
    if (canonical != nullptr && canonical->named) {
        speaker.named_ = true;
        speaker.stored_ = canonical->name;
        return speaker;
    }

    // Only unnamed speakers get here. A key such as "guest" has group 2 and takes the label of
    // "others", though its identity is meetingParticipant.
    const Rank r = rank(pid);
    std::string_view prefix = r.group == 0     ? labelRemote
                              : r.group == 1   ? labelManual
                              : pid == "me"    ? labelMe
                              : pid == "group" ? labelGroup
                                               : labelOthers;
    std::memcpy(speaker.label_, prefix.data(), prefix.size());
    std::size_t size = prefix.size();
    if (r.group < 2) {
        // The longest case fits: the manual label is 40 bytes in UTF-8 and a 64-bit number at most
        // 20 characters, 60 of the 64 bytes. So to_chars has room, and the size fits labelSize_.
        char* end =
            std::to_chars(speaker.label_ + size, speaker.label_ + Speaker::labelCapacity, r.number).ptr;
        size = static_cast<std::size_t>(end - speaker.label_);
    }
    speaker.labelSize_ = static_cast<std::uint8_t>(size);
    return speaker;
}

AgentJSON resolve(const AgentJSON& segment, const AgentJSON& directory) {
    // The temporary Directory lives until the whole return expression is evaluated, so the
    // Speaker's views into it hold throughout the inner call.
    return resolve(segment, Directory(directory));
}

AgentJSON resolve(const AgentJSON& segment, const Directory& directory) {
    const JSONObject* base = segment.object();
    JSONObject result = base != nullptr ? *base : JSONObject();
    // The Speaker views the original segment, not the copy being changed.
    directory.resolve(segment).applyTo(result);
    return AgentJSON(std::move(result));
}

AgentJSON resolve(AgentJSON&& segment, const Directory& directory) {
    if (segment.object() == nullptr) return resolve(static_cast<const AgentJSON&>(segment), directory);
    // Must come before the move below, which empties the segment that resolving reads.
    const Speaker speaker = directory.resolve(segment);
    // Moving the members keeps their storage, so the speaker's views stay valid.
    JSONObject result = std::move(*segment.object());
    speaker.applyTo(result);
    return AgentJSON(std::move(result));
}

AgentJSON list(std::span<const AgentJSON> rows) {
    JSONArray participants;
    // Holds views of the ids inside rows, which stay unchanged during the loop.
    std::unordered_set<std::string_view> seen;
    for (const AgentJSON& row : rows) {
        const JSONObject* object = row.object();
        if (object == nullptr) continue;
        const AgentJSON* id = object->find("participant_id");
        // A gap's id is not a string, so gaps are left out. For a repeated id insert reports
        // false, and the first row's name and identity stand.
        if (id == nullptr || id->string() == nullptr || !seen.insert(*id->string()).second) continue;
        participants.push_back(AgentJSON::object({
            {"participant_id", *id},
            {"name", row["speaker_name"]},
            {"named", row["speaker_named"]},
            {"identity", row["speaker_identity"]},
        }));
    }
    return AgentJSON(std::move(participants));
}

}  // namespace qivo::AgentParticipants
