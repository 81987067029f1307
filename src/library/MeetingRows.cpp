#include "library/MeetingRows.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "json/AgentFailure.h"
#include "json/JSONDecoder.h"
#include "json/TapeValue.h"
#include "json/TextWriter.h"
#include "library/LocalLibrary.h"

namespace qivo {

namespace {

// The members of an entry that the list reads, by slot: the card's copied keys in byte order, then
// "pendingOperation".
enum Slot : std::uint8_t {
    acceptedRevision,
    createdAt,
    details,
    durationSeconds,
    folderID,
    id,
    participants,
    project,
    projectID,
    state,
    title,
    pendingOperation,
    slotCount,
};

// The slot of a key, or slotCount for a key the list does not read: one length switch and at most two
// comparisons, as every member of every entry passes here.
Slot slotOf(std::string_view key) {
    switch (key.size()) {
        case 2:
            return key == "id" ? id : slotCount;
        case 5:
            return key == "title" ? title : key == "state" ? state : slotCount;
        case 7:
            return key == "details" ? details : key == "project" ? project : slotCount;
        case 8:
            return key == "folderID" ? folderID : slotCount;
        case 9:
            return key == "createdAt" ? createdAt : key == "projectID" ? projectID : slotCount;
        case 12:
            return key == "participants" ? participants : slotCount;
        case 15:
            return key == "durationSeconds" ? durationSeconds : slotCount;
        case 16:
            return key == "acceptedRevision"   ? acceptedRevision
                   : key == "pendingOperation" ? pendingOperation
                                               : slotCount;
        default:
            return slotCount;
    }
}

// The same few readings of a member, for a parsed value (null when absent) and a tape value.
std::optional<std::string_view> stringOf(const AgentJSON* value) {
    const std::string* text = value != nullptr ? value->string() : nullptr;
    return text != nullptr ? std::optional<std::string_view>(*text) : std::nullopt;
}
std::optional<std::string_view> stringOf(const TapeValue& value) {
    return value.string();
}
bool presentAndNotNull(const TapeValue& value) {
    return !value.isNull();
}
void writeMember(json::TextWriter& w, const AgentJSON* value) {
    if (value == nullptr) {
        w.write("null");
    } else {
        json::writeValue(w, *value);
    }
}
void writeMember(json::TextWriter& w, const TapeValue& value) {
    json::writeValue(w, value);
}
template <typename F>
bool forEachElement(const AgentJSON* value, F&& f) {
    const JSONArray* items = value != nullptr ? value->array() : nullptr;
    if (items == nullptr) return false;
    for (const AgentJSON& item : *items) f(stringOf(&item));
    return true;
}
template <typename F>
bool forEachElement(const TapeValue& value, F&& f) {
    if (value.kind() != AgentJSON::Kind::array) return false;
    value.forEachElement([&f](const TapeValue& item) { f(item.string()); });
    return true;
}

template <typename Value>
using Slots = std::array<Value, slotCount>;

Slots<const AgentJSON*> slotsOf(const AgentJSON& entry) {
    Slots<const AgentJSON*> slots{};
    if (const JSONObject* fields = entry.object()) {
        for (const auto& [key, value] : *fields) {
            if (const Slot slot = slotOf(key); slot != slotCount) slots[slot] = &value;
        }
    }
    return slots;
}

Slots<TapeValue> slotsOf(const TapeValue& entry) {
    Slots<TapeValue> slots{};
    // Of equal keys the last one is the member, as in the parsed value.
    entry.forEachMember([&slots](std::string_view key, const TapeValue& value) {
        if (const Slot slot = slotOf(key); slot != slotCount) slots[slot] = value;
    });
    return slots;
}

template <typename Value>
MeetingRows::EntryKeys keysOf(const Slots<Value>& slots) {
    return {presentAndNotNull(slots[pendingOperation]), stringOf(slots[projectID]).value_or(""),
            stringOf(slots[createdAt]).value_or(""), stringOf(slots[id]).value_or("")};
}

}  // namespace

// Writes the rows one after the other into the text in one pass, each card as appendCardText writes
// it.
struct MeetingRowsBuilder {
    using Text = MeetingRows::Text;
    static constexpr std::size_t revisionSize = 64;

    MeetingRowsBuilder(const MeetingRows* earlier, std::size_t count, std::size_t expectedText)
        : earlier(earlier) {
        made.rows_.reserve(count);
        made.text_.reserve(expectedText);
        writer.emplace(made.text_);
    }

    // The rows, the text cut to its length.
    MeetingRows finish() {
        writer.reset();
        return std::move(made);
    }

    std::size_t size() const { return writer->size(); }
    std::string_view written(std::size_t offset, std::size_t size) { return {writer->data() + offset, size}; }

    static std::uint32_t offset(std::size_t at) {
        if (at > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("registry rows too large");
        return static_cast<std::uint32_t>(at);
    }

    // Writes the member's key (with what goes before it) and value; gives where the value's text lies.
    template <typename Value>
    Text member(std::string_view key, const Value& value) {
        writer->write(key);
        const std::size_t start = size();
        writeMember(*writer, value);
        return {offset(start), offset(size() - start), true};
    }

    // The raw text of a string member: inside its canonical text when that needed no escape.
    template <typename Value>
    Text rawString(const Value& value, Text written) {
        const std::optional<std::string_view> raw = stringOf(value);
        if (!raw) return {};
        if (raw->size() + 2 == written.size) return {written.offset + 1, written.size - 2, true};
        return copy(*raw);
    }

    Text copy(std::string_view raw) {
        const std::size_t start = size();
        writer->write(raw);
        return {offset(start), offset(raw.size()), true};
    }

    template <typename Value>
    void add(const Slots<Value>& slots) {
        MeetingRows::Row row;
        const std::size_t start = size();
        member("{\"acceptedRevision\":", slots[acceptedRevision]);
        const Text created = member(",\"createdAt\":", slots[createdAt]);
        member(",\"details\":", slots[details]);
        member(",\"durationSeconds\":", slots[durationSeconds]);
        const Text folder = member(",\"folderID\":", slots[folderID]);
        const Text identifier = member(",\"id\":", slots[id]);
        member(",\"participants\":", slots[participants]);
        const Text folderName = member(",\"project\":", slots[project]);
        const Text projectIdentifier = member(",\"projectID\":", slots[projectID]);
        writer->write(",\"revision\":\"");
        const std::size_t revisionAt = size();
        std::memset(writer->room(revisionSize), '0', revisionSize);
        writer->advance(revisionSize);
        writer->write("\",\"source_id\":\"local\"");
        member(",\"state\":", slots[state]);
        const Text name = member(",\"title\":", slots[title]);
        writer->put('}');
        row.card = {offset(start), offset(size() - start), true};
        row.revision = offset(revisionAt - start);
        fillRevision(row, {folder, identifier, folderName, projectIdentifier, name});

        row.createdAt = rawString(slots[createdAt], created);
        row.projectID = rawString(slots[projectID], projectIdentifier);
        row.participants = offset(made.names_.size());
        row.participantsArray =
            forEachElement(slots[participants], [this](std::optional<std::string_view> name) {
                made.names_.push_back(name && !name->empty() ? copy(*name) : Text{0, 0, true});
            });
        row.participantCount = offset(made.names_.size() - row.participants);
        made.rows_.push_back(row);
    }

    // The revision hashes {"folderID", "id", "project", "projectID", "title"}, written from the value
    // texts of the card; an earlier row whose card is the same but for the revision has it already.
    void fillRevision(const MeetingRows::Row& row, const std::array<Text, 5>& values) {
        const std::string_view card = written(row.card.offset, row.card.size);
        std::optional<std::string> digest;
        std::optional<std::string_view> known = earlierRevision(card, row.revision);
        if (!known) {
            static constexpr std::array<std::string_view, 5> keys = {
                "{\"folderID\":", ",\"id\":", ",\"project\":", ",\"projectID\":", ",\"title\":"};
            thread_local std::string input;
            input.clear();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                input += keys[i];
                input += written(values[i].offset, values[i].size);
            }
            input += '}';
            known = *(digest = hash(input));
        }
        std::memcpy(writer->data() + row.card.offset + row.revision, known->data(), revisionSize);
    }

    // The meetings of two registry texts mostly come in the same order: the earlier row at the same
    // place, or the one after it (a meeting removed before), is tried.
    std::optional<std::string_view> earlierRevision(std::string_view card, std::size_t revisionAt) {
        if (earlier == nullptr) return std::nullopt;
        for (std::size_t candidate = next; candidate < std::min(next + 2, earlier->size()); ++candidate) {
            const MeetingRows::Row& other = earlier->rows_[candidate];
            const std::string_view otherCard = earlier->view(other.card);
            if (other.revision != revisionAt || otherCard.size() != card.size()) continue;
            const std::size_t after = revisionAt + revisionSize;
            if (otherCard.substr(0, revisionAt) != card.substr(0, revisionAt) ||
                otherCard.substr(after) != card.substr(after)) {
                continue;
            }
            next = candidate + 1;
            return otherCard.substr(revisionAt, revisionSize);
        }
        return std::nullopt;
    }

    const MeetingRows* earlier;
    std::size_t next = 0;  // the earlier row tried first for the next meeting
    MeetingRows made;
    std::optional<json::TextWriter> writer;
};

std::string_view MeetingRows::card(std::size_t row) const noexcept {
    return view(rows_[row].card);
}

std::optional<std::string_view> MeetingRows::projectID(std::size_t row) const noexcept {
    const Text& text = rows_[row].projectID;
    return text.present ? std::optional<std::string_view>(view(text)) : std::nullopt;
}

std::optional<std::string_view> MeetingRows::createdAt(std::size_t row) const noexcept {
    const Text& text = rows_[row].createdAt;
    return text.present ? std::optional<std::string_view>(view(text)) : std::nullopt;
}

bool MeetingRows::participants(std::size_t row, std::vector<std::string_view>& names) const {
    const Row& each = rows_[row];
    names.clear();
    for (std::uint32_t i = 0; i < each.participantCount; ++i)
        names.push_back(view(names_[each.participants + i]));
    return each.participantsArray;
}

std::size_t MeetingRows::footprint() const noexcept {
    return sizeof(MeetingRows) + text_.capacity() + rows_.capacity() * sizeof(Row) +
           names_.capacity() * sizeof(Text);
}

std::vector<std::size_t> MeetingRows::visibleOrder(const std::vector<EntryKeys>& entries,
                                                   const std::set<std::string>& meetingProjects) {
    std::vector<std::size_t> visible;
    visible.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].pending) continue;
        if (!meetingProjects.empty() &&
            !meetingProjects.contains(LocalLibrary::upperCased(entries[i].projectID)))
            continue;
        visible.push_back(i);
    }
    std::stable_sort(visible.begin(), visible.end(), [&entries](std::size_t a, std::size_t b) {
        if (entries[a].createdAt != entries[b].createdAt) return entries[a].createdAt > entries[b].createdAt;
        return entries[a].id < entries[b].id;
    });
    return visible;
}

MeetingRows MeetingRows::ofMeetings(const std::vector<AgentJSON>& meetings, const MeetingRows* earlier) {
    MeetingRowsBuilder builder(earlier, meetings.size(), meetings.size() * 512);
    for (const AgentJSON& meeting : meetings) builder.add(slotsOf(meeting));
    return builder.finish();
}

std::optional<MeetingRows> MeetingRows::ofRegistryText(std::string_view bytes,
                                                       const std::set<std::string>& meetingProjects,
                                                       const MeetingRows* earlier, bool padded) {
    std::optional<MeetingRows> rows;
    const bool decided = JSONDecoder::readTape(
        bytes,
        [&](const TapeValue& registry) {
            const std::optional<std::int64_t> version = registry["version"].int64();
            const TapeValue recordings = registry["recordings"];
            if (!version || *version > LocalLibrary::maxRegistryVersion ||
                recordings.kind() != AgentJSON::Kind::array) {
                throw AgentFailure("unsupported_format", "Unsupported recordings registry");
            }
            // What the slots of many tiny entries would hold counts against the same bound as the text.
            const std::size_t limit = textLimit(bytes.size());
            if (recordings.size() * (sizeof(Slots<TapeValue>) + sizeof(EntryKeys)) > limit) return;
            std::vector<Slots<TapeValue>> entries;
            std::vector<EntryKeys> keys;
            entries.reserve(recordings.size());
            keys.reserve(recordings.size());
            recordings.forEachElement([&](const TapeValue& entry) {
                entries.push_back(slotsOf(entry));
                keys.push_back(keysOf(entries.back()));
            });
            const std::vector<std::size_t> order = visibleOrder(keys, meetingProjects);
            MeetingRowsBuilder builder(earlier, order.size(),
                                       std::min(bytes.size() + order.size() * 256, limit));
            for (const std::size_t index : order) {
                builder.add(entries[index]);
                if (builder.size() > limit) return;
            }
            rows = builder.finish();
        },
        padded);
    return decided ? std::move(rows) : std::nullopt;
}

}  // namespace qivo
