#include "library/MeetingRows.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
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
    // The same, with the places of the entries of a text of textSize bytes they were made from.
    MeetingRows finish(std::size_t textSize, std::vector<MeetingRows::Entry> entries) {
        made.textSize_ = textSize;
        made.entries_ = std::move(entries);
        return finish();
    }
    std::size_t rows() const noexcept { return made.rows_.size(); }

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
        row.earlier = fillRevision(row, {folder, identifier, folderName, projectIdentifier, name});

        row.createdAt = rawString(slots[createdAt], created);
        row.projectID = rawString(slots[projectID], projectIdentifier);
        row.id = rawString(slots[id], identifier);
        row.participants = offset(made.names_.size());
        row.participantsArray =
            forEachElement(slots[participants], [this](std::optional<std::string_view> name) {
                made.names_.push_back(name && !name->empty() ? copy(*name) : Text{0, 0, true});
            });
        row.participantCount = offset(made.names_.size() - row.participants);
        made.rows_.push_back(row);
    }

    // The row of an earlier text taken as it is: its texts are one block, copied and moved to here.
    void reuse(std::size_t at) {
        const MeetingRows::Row& source = earlier->rows_[at];
        const std::size_t begin = source.card.offset;
        const std::size_t start = size();
        writer->write(std::string_view(earlier->text_).substr(begin, earlier->blockSize(at)));
        const auto moved = [begin, start](Text text) {
            return text.size == 0 ? Text{0, 0, text.present}
                                  : Text{offset(text.offset - begin + start), text.size, text.present};
        };
        MeetingRows::Row row = source;
        row.card = moved(source.card);
        row.projectID = moved(source.projectID);
        row.createdAt = moved(source.createdAt);
        row.id = moved(source.id);
        row.participants = offset(made.names_.size());
        for (std::uint32_t i = 0; i < source.participantCount; ++i)
            made.names_.push_back(moved(earlier->names_[source.participants + i]));
        row.earlier = offset(at);
        made.rows_.push_back(row);
        next = at + 1;
    }

    // The revision hashes {"folderID", "id", "project", "projectID", "title"}, written from the value
    // texts of the card; an earlier row whose card is the same but for the revision has it already.
    // Gives that earlier row, whose card is then this one.
    std::uint32_t fillRevision(const MeetingRows::Row& row, const std::array<Text, 5>& values) {
        const std::string_view card = written(row.card.offset, row.card.size);
        std::optional<std::string> digest;
        const std::uint32_t same = earlierRevision(card, row.revision);
        std::optional<std::string_view> known;
        if (same != MeetingRows::none) {
            const MeetingRows::Row& other = earlier->rows_[same];
            known = earlier->view(other.card).substr(other.revision, revisionSize);
        } else {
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
        return same;
    }

    // The meetings of two registry texts mostly come in the same order: the earlier row at the same
    // place, or the one after it (a meeting removed before), is tried.
    std::uint32_t earlierRevision(std::string_view card, std::size_t revisionAt) {
        if (earlier == nullptr) return MeetingRows::none;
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
            return offset(candidate);
        }
        return MeetingRows::none;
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

std::size_t MeetingRows::blockSize(std::size_t row) const noexcept {
    const std::size_t end = row + 1 < rows_.size() ? rows_[row + 1].card.offset : text_.size();
    return end - rows_[row].card.offset;
}

std::optional<std::size_t> MeetingRows::earlierRow(std::size_t row) const noexcept {
    const std::uint32_t earlier = rows_[row].earlier;
    return earlier != none ? std::optional<std::size_t>(earlier) : std::nullopt;
}

MeetingRows::EntryKeys MeetingRows::keys(std::size_t row) const noexcept {
    const Row& each = rows_[row];
    return {false, view(each.projectID), view(each.createdAt), view(each.id)};
}

std::size_t MeetingRows::footprint() const noexcept {
    return sizeof(MeetingRows) + text_.capacity() + rows_.capacity() * sizeof(Row) +
           names_.capacity() * sizeof(Text) + entries_.capacity() * sizeof(Entry);
}

namespace {

// The first 16 bytes of a text as two big-endian numbers, zeros past its end: where those of two
// texts differ, they order the texts as the texts compare, so most comparisons of a sort by date
// never reach the texts.
struct SortPrefix {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
};
SortPrefix sortPrefix(std::string_view text) {
    std::array<unsigned char, 16> bytes{};
    if (!text.empty()) std::memcpy(bytes.data(), text.data(), std::min(text.size(), bytes.size()));
    SortPrefix prefix;
    for (std::size_t i = 0; i < 8; ++i) {
        prefix.high = prefix.high << 8 | bytes[i];
        prefix.low = prefix.low << 8 | bytes[8 + i];
    }
    return prefix;
}

}  // namespace

std::vector<std::size_t> MeetingRows::visibleOrder(const std::vector<EntryKeys>& entries,
                                                   const std::set<std::string>& meetingProjects) {
    struct Visible {
        SortPrefix created;
        std::size_t index;
    };
    std::vector<Visible> visible;
    visible.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].pending) continue;
        if (!meetingProjects.empty() &&
            !meetingProjects.contains(LocalLibrary::upperCased(entries[i].projectID)))
            continue;
        visible.push_back({sortPrefix(entries[i].createdAt), i});
    }
    std::stable_sort(visible.begin(), visible.end(), [&entries](const Visible& a, const Visible& b) {
        if (a.created.high != b.created.high) return a.created.high > b.created.high;
        if (a.created.low != b.created.low) return a.created.low > b.created.low;
        const EntryKeys& x = entries[a.index];
        const EntryKeys& y = entries[b.index];
        if (x.createdAt != y.createdAt) return x.createdAt > y.createdAt;
        return x.id < y.id;
    });
    std::vector<std::size_t> order;
    order.reserve(visible.size());
    for (const Visible& each : visible) order.push_back(each.index);
    return order;
}

MeetingRows MeetingRows::ofMeetings(const std::vector<AgentJSON>& meetings, const MeetingRows* earlier) {
    MeetingRowsBuilder builder(earlier, meetings.size(), meetings.size() * 512);
    for (const AgentJSON& meeting : meetings) builder.add(slotsOf(meeting));
    return builder.finish();
}

namespace {

// How many bytes two texts share at their start, and at their end (at most limit).
// Compared in large blocks, then smaller ones, then bytes: few calls, and few bytes one at a time.
constexpr std::size_t compareBlocks[] = {4096, 64, 1};

std::size_t commonPrefix(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    for (const std::size_t block : compareBlocks) {
        while (i + block <= n && std::memcmp(a.data() + i, b.data() + i, block) == 0) i += block;
    }
    return i;
}
std::size_t commonSuffix(std::string_view a, std::string_view b, std::size_t limit) {
    const char* endA = a.data() + a.size();
    const char* endB = b.data() + b.size();
    std::size_t i = 0;
    for (const std::size_t block : compareBlocks) {
        while (i + block <= limit && std::memcmp(endA - i - block, endB - i - block, block) == 0) i += block;
    }
    return i;
}

}  // namespace

// Where the elements of the registry's "recordings" (the last member of that name of the root) lie
// in its text, read from the structural index of a text the parser accepted, so that only the depth
// needs following. None where a key of the root holds an escape: which key it is would take
// unescaping. The entries that lie in bytes an earlier text shares at the start, or at the end, are
// the earlier ones (there the two texts read alike: what the parser makes of a byte depends only on
// the bytes before it, and a comma between entries leaves nothing open), so only the part between is
// walked.
struct RecordingSpans {
    using Entry = MeetingRows::Entry;

    RecordingSpans(std::string_view text, std::span<const std::uint32_t> index, const MeetingRows* earlier,
                   std::string_view earlierText)
        : text(text), index(index), earlier(earlier), earlierText(earlierText) {}

    std::string_view text;
    std::span<const std::uint32_t> index;
    const MeetingRows* earlier;  // null, or with entries, made from earlierText
    std::string_view earlierText;

    // The entries, and which of them are earlier ones: [0, head) and [tail, size) from tailEarlier on.
    struct Found {
        std::vector<Entry> entries;
        std::size_t head = 0;
        std::size_t tail = 0;
        std::size_t tailEarlier = 0;
    };

    std::optional<Found> find() {
        Found found;
        std::size_t from = 0;
        if (earlier != nullptr && !earlier->entries_.empty()) {
            prefix_ = commonPrefix(text, earlierText);
            const std::size_t shorter = std::min(text.size(), earlierText.size());
            suffix_ = commonSuffix(text, earlierText, shorter - std::min(prefix_, shorter));
            from = resume(found);
        }
        found.tail = std::numeric_limits<std::size_t>::max();
        if (!walk(from, found)) return std::nullopt;
        found.tail = std::min(found.tail, found.entries.size());
        return found;
    }

    // The earlier entry whose bytes equal those of the entry at i of count: at the same place, or as
    // far from the end; none when there is none.
    std::optional<std::size_t> sameEntry(const Entry& entry, std::size_t i, std::size_t count) const {
        const std::vector<Entry>& before = earlier->entries_;
        const std::string_view bytes = text.substr(entry.offset, entry.size);
        for (const std::size_t candidate : {i, i + before.size() - count}) {
            if (candidate >= before.size()) continue;
            const Entry& other = before[candidate];
            if (other.size == entry.size && earlierText.substr(other.offset, other.size) == bytes)
                return candidate;
        }
        return std::nullopt;
    }

  private:
    // Resumes inside the array at the separator after the last earlier entry wholly in the shared
    // start; the index position to go on from (0: from the start).
    std::size_t resume(Found& found) {
        const std::vector<Entry>& before = earlier->entries_;
        const auto inside = std::partition_point(before.begin(), before.end(),
                                                 [this](const Entry& e) { return e.end() < prefix_; });
        const std::size_t head = static_cast<std::size_t>(inside - before.begin());
        if (head == 0) return 0;
        const Entry& last = before[head - 1];
        const auto at = std::lower_bound(index.begin(), index.end(), last.end());
        if (at == index.end() || *at != last.end()) return 0;
        found.entries.assign(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(head) - 1);
        for (Entry& entry : found.entries) entry.row = MeetingRows::none;
        found.head = head;
        depth_ = 2;
        collecting_ = true;
        open_ = true;
        start_ = last.offset;
        return static_cast<std::size_t>(at - index.begin());
    }

    // At the separator q after an entry: when the rest of the text from q is the earlier one's from
    // an entry's end, the entries after it are the earlier ones, moved.
    bool takeTail(std::uint32_t q, Found& found) {
        if (earlier == nullptr || earlier->entries_.empty() || q < text.size() - suffix_) return false;
        const std::size_t there = q - text.size() + earlierText.size();
        const std::vector<Entry>& before = earlier->entries_;
        const auto at = std::lower_bound(before.begin(), before.end(), there,
                                         [](const Entry& e, std::size_t end) { return e.end() < end; });
        if (at == before.end() || at->end() != there) return false;
        found.tail = found.entries.size();
        found.tailEarlier = static_cast<std::size_t>(at - before.begin()) + 1;
        for (auto it = at + 1; it != before.end(); ++it) {
            found.entries.push_back(
                {static_cast<std::uint32_t>(it->offset + text.size() - earlierText.size()), it->size,
                 MeetingRows::none});
        }
        return true;
    }

    bool endEntry(std::uint32_t q, Found& found) {
        if (open_) found.entries.push_back({start_, q - start_, MeetingRows::none});
        open_ = false;
        return takeTail(q, found);
    }

    // Follows the depth from index position j; false where a key of the root holds an escape.
    bool walk(std::size_t j, Found& found) {
        bool decided = false;
        for (; j < index.size(); ++j) {
            const std::uint32_t at = index[j];
            switch (text[at]) {
                case '{':
                case '[':
                    if (collecting_ && depth_ == 2 && !open_) begin(at);
                    if (j == arrayAt_ && text[at] == '[') {
                        collecting_ = true;
                        found.entries.clear();
                        found.head = 0;
                    }
                    ++depth_;
                    break;
                case '}':
                case ']':
                    if (--depth_ == 1 && collecting_) {
                        if (endEntry(at, found)) return true;
                        collecting_ = false;
                        decided = true;
                    }
                    break;
                case ',':
                    if (collecting_ && depth_ == 2 && endEntry(at, found)) return true;
                    break;
                case ':':
                    break;
                default:
                    if (depth_ == 1 && j + 1 < index.size() && text[index[j + 1]] == ':') {
                        std::string_view key = text.substr(at, index[j + 1] - at);
                        while (!key.empty() && (key.back() == ' ' || key.back() == '\t' ||
                                                key.back() == '\n' || key.back() == '\r'))
                            key.remove_suffix(1);
                        if (key.find('\\') != std::string_view::npos) return false;
                        if (key == "\"recordings\"") {
                            arrayAt_ = j + 2;
                            decided = false;
                        }
                    } else if (collecting_ && depth_ == 2 && !open_) {
                        begin(at);
                    }
            }
        }
        return decided;
    }
    void begin(std::uint32_t at) {
        start_ = at;
        open_ = true;
    }

    std::size_t prefix_ = 0;
    std::size_t suffix_ = 0;
    int depth_ = 0;
    bool collecting_ = false;
    bool open_ = false;
    std::uint32_t start_ = 0;
    std::size_t arrayAt_ = std::numeric_limits<std::size_t>::max();
};

// How each entry is listed and the order keys of all: an entry whose bytes are an earlier one's is
// listed as that one was; the others are read from the tape.
struct EntryPlans {
    using Keys = MeetingRows::EntryKeys;
    // An earlier row taken as it is, the entry's slots written anew, or not listed at all.
    struct Plan {
        enum Kind : std::uint8_t { reused, written, hidden } kind = written;
        std::uint32_t index = 0;  // the earlier row or the entry's slots
    };
    std::vector<Plan> plans;
    std::vector<Keys> keys;
    std::vector<Slots<TapeValue>> slots;

    EntryPlans(const TapeValue& recordings, RecordingSpans& spans,
               const std::optional<RecordingSpans::Found>& found)
        : plans(recordings.size()), keys(recordings.size()) {
        const std::size_t count = plans.size();
        std::size_t i = 0;
        recordings.forEachElement([&](const TapeValue& entry) {
            std::optional<std::size_t> same;
            if (found && spans.earlier != nullptr) {
                if (i < found->head) {
                    same = i;
                } else if (i >= found->tail) {
                    same = found->tailEarlier + (i - found->tail);
                } else {
                    same = spans.sameEntry(found->entries[i], i, count);
                }
            }
            if (same) {
                const std::uint32_t row = spans.earlier->entries_[*same].row;
                plans[i] = {row == MeetingRows::none ? Plan::hidden : Plan::reused, row};
                // A hidden entry stays hidden: the scope is the same.
                keys[i] = row == MeetingRows::none ? Keys{true, {}, {}, {}} : spans.earlier->keys(row);
            } else {
                plans[i] = {Plan::written, static_cast<std::uint32_t>(slots.size())};
                keys[i] = keysOf(slots.emplace_back(slotsOf(entry)));
            }
            ++i;
        });
    }

    static std::optional<MeetingRows> assemble(const MeetingRows* earlier, const EntryPlans& planned,
                                               const std::vector<std::size_t>& order, std::size_t textSize,
                                               std::size_t limit, std::optional<RecordingSpans::Found> found);
};

// The rows of the visible entries in order, with the places of all entries where they are known.
std::optional<MeetingRows> EntryPlans::assemble(const MeetingRows* earlier, const EntryPlans& planned,
                                                const std::vector<std::size_t>& order, std::size_t textSize,
                                                std::size_t limit,
                                                std::optional<RecordingSpans::Found> found) {
    // Room for the rows taken over as they are, and for each one written about what an entry of the
    // text takes, and more.
    const std::size_t written = textSize / std::max<std::size_t>(planned.plans.size(), 1) + 256;
    std::size_t expected = 0;
    for (const std::size_t entry : order) {
        const Plan plan = planned.plans[entry];
        expected += plan.kind == Plan::reused ? earlier->blockSize(plan.index) : written;
    }
    MeetingRowsBuilder builder(earlier, order.size(), std::min(expected, limit));
    std::vector<std::uint32_t> rowOf(planned.plans.size(), MeetingRows::none);
    for (const std::size_t entry : order) {
        rowOf[entry] = static_cast<std::uint32_t>(builder.rows());
        const Plan plan = planned.plans[entry];
        if (plan.kind == Plan::reused) {
            builder.reuse(plan.index);
        } else {
            builder.add(planned.slots[plan.index]);
        }
        if (builder.size() > limit) return std::nullopt;
    }
    if (!found) return builder.finish(textSize, {});
    for (std::size_t e = 0; e < rowOf.size(); ++e) found->entries[e].row = rowOf[e];
    return builder.finish(textSize, std::move(found->entries));
}

std::optional<MeetingRows> MeetingRows::ofRegistryText(std::string_view bytes,
                                                       const std::set<std::string>& meetingProjects,
                                                       const MeetingRows* earlier, bool padded,
                                                       std::string_view earlierBytes) {
    std::optional<MeetingRows> rows;
    const bool whole =
        earlier != nullptr && !earlier->entries_.empty() && earlier->textSize_ == earlierBytes.size();
    const auto read = [&](const TapeValue& registry, std::span<const std::uint32_t> index) {
        const std::optional<std::int64_t> version = registry["version"].int64();
        const TapeValue recordings = registry["recordings"];
        if (!version || *version > LocalLibrary::maxRegistryVersion ||
            recordings.kind() != AgentJSON::Kind::array) {
            throw AgentFailure("unsupported_format", "Unsupported recordings registry");
        }
        // What the slots of many tiny entries would hold counts against the same bound as the text.
        const std::size_t limit = textLimit(bytes.size());
        if (recordings.size() * (sizeof(Slots<TapeValue>) + sizeof(EntryKeys) + sizeof(Entry)) > limit)
            return;
        RecordingSpans spans(bytes, index, whole ? earlier : nullptr, earlierBytes);
        std::optional<RecordingSpans::Found> found = spans.find();
        if (found && found->entries.size() != recordings.size()) found.reset();
        const EntryPlans planned(recordings, spans, found);
        rows = EntryPlans::assemble(earlier, planned, visibleOrder(planned.keys, meetingProjects),
                                    bytes.size(), limit, std::move(found));
    };
    const bool decided = JSONDecoder::readTapeIndexed(bytes, read, padded);
    return decided ? std::move(rows) : std::nullopt;
}

}  // namespace qivo
