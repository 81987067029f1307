/*
 * Turns transcript segments into text with one line per turn, and cuts pages out of that text.
 * Segments are read into `Entry` values; one pass over these finds the names that several
 * participants share, and a second keeps one pending turn that either absorbs the next entry or is
 * written out as a line. Each line records its start in scalars and in bytes, and paging uses this
 * index to reach a byte position without scanning from the beginning. Entries, turns and labels
 * hold views, so their sources must outlive the rendering run.
 */
#include "transcript/TranscriptText.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "platform/Unicode.h"

namespace qivo::TranscriptText {

namespace {

// Both limits are inclusive. `lineLimit` only stops joining: a single longer segment still gets
// its line whole.
constexpr double pauseLimit = 2.0;
constexpr std::size_t lineLimit = 1200;
constexpr std::string_view enDash = "\u2013";

char32_t firstScalar(std::string_view text) noexcept {
    std::size_t offset = 0;
    return unicode::nextScalar(text, offset);
}

// The start of the scalar that ends at `offset`, read backwards as nextScalar reads forwards.
std::size_t previousScalar(std::string_view text, std::size_t offset, char32_t& scalar) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto index = static_cast<int32_t>(offset);
    UChar32 c;
    U8_PREV_OR_FFFD(bytes, 0, index, c);
    scalar = static_cast<char32_t>(c);
    return static_cast<std::size_t>(index);
}

// The text must not be empty, since the backward read starts at the byte before its end.
char32_t lastScalar(std::string_view text) noexcept {
    char32_t scalar = 0;
    previousScalar(text, text.size(), scalar);
    return scalar;
}

// A pause wins over the lane, and a lane without a wording of its own is shown as it stands.
std::string marker(bool paused, std::string_view lane) {
    if (paused) return "(пауза записи)";
    const std::string_view shown = lane == "me"       ? std::string_view("микрофон")
                                   : lane == "others" ? std::string_view("собеседники")
                                   : lane == "mixed"  ? std::string_view("запись")
                                                      : lane;
    std::string text = "(пропуск звука: ";
    text += shown;
    text += ')';
    return text;
}

// Right for 0 to 99 only; the callers pass minutes and seconds below 60.
void appendTwoDigits(std::string& out, std::int64_t n) {
    out += static_cast<char>('0' + n / 10);
    out += static_cast<char>('0' + n % 10);
}

// Appends the clock text ("%02d:%02d", or "%d:%02d:%02d" from an hour on) and returns its length
// (ASCII, so bytes are scalars). Lines carry two stamps each: no printf.
std::size_t appendClock(std::string& out, double seconds) {
    const std::size_t before = out.size();
    // Fractions are cut, not rounded: 3725.9 becomes 3725 and prints "1:02:05", and 3599.9 prints
    // "59:59". The finite test is needed because converting NaN to an integer is undefined.
    const auto s =
        std::isfinite(seconds) ? static_cast<std::int64_t>(std::floor(std::clamp(seconds, 0.0, 1e9))) : 0;
    if (s > 3599) {
        out += std::to_string(s / 3600);
        out += ':';
        appendTwoDigits(out, s / 60 % 60);
    } else {
        // Minutes below 60 here, so two digits are all of them.
        appendTwoDigits(out, s / 60);
    }
    out += ':';
    appendTwoDigits(out, s % 60);
    return out.size() - before;
}

// A participant met in the rendering: the label shown for it, worked out once.
struct Shown {
    std::string label;
    std::size_t scalars;
};

// The line being built. `text` is owned because later entries are appended to it, while `lane` and
// `participant` are views and `shown` points into the map of `Labels`. `length` is the scalar
// count of `text`, kept in step so that joining needs no recount.
struct Turn {
    double start;
    double end;
    std::string_view lane;
    std::optional<std::string_view> participant;
    bool mergeable;
    bool gap;
    std::string head;  // a gap's marker; a speaker's label is in `shown`
    const Shown* shown;
    std::size_t first;
    std::size_t last;
    std::string text;
    std::size_t length;
};

class Writer {
  public:
    explicit Writer(Rendering& rendering) : r_(rendering) {}

    // Counts scalars while writing. "[00:05–00:09] Ann: hi" gives 1+5+1+5+2+3+2+2 = 21 scalars but
    // 23 bytes, as the en dash takes three bytes.
    void line(const Turn& turn) {
        // The "\n" is written and counted before the new offset is recorded, so it belongs to the
        // line before.
        if (!r_.lines.empty()) {
            r_.text += '\n';
            ++r_.count;
        }
        r_.lines.push_back({r_.count, turn.first, turn.last, r_.text.size()});
        r_.text += '[';
        std::size_t scalars = 1 + appendClock(r_.text, turn.start);
        r_.text += enDash;
        scalars += 1 + appendClock(r_.text, turn.end);
        r_.text += "] ";
        scalars += 2;
        if (turn.gap) {
            r_.text += turn.head;
            scalars += unicode::scalarCount(turn.head);
            if (!turn.text.empty()) {
                r_.text += ' ';
                r_.text += turn.text;
                scalars += 1 + turn.length;
            }
        } else {
            r_.text += turn.shown->label;
            r_.text += ": ";
            r_.text += turn.text;
            scalars += turn.shown->scalars + 2 + turn.length;
        }
        r_.count += scalars;
    }

  private:
    Rendering& r_;
};

}  // namespace

const Line* Rendering::line(std::size_t at) const noexcept {
    // Finds the first line starting after `at` and steps back one. With lines at 0 and 22, offset
    // 21 is the "\n" of the first line and 22 starts the second.
    const auto after =
        std::upper_bound(lines.begin(), lines.end(), at,
                         [](std::size_t offset, const Line& line) { return offset < line.offset; });
    return after == lines.begin() ? nullptr : &*(after - 1);
}

std::size_t Rendering::byteAt(std::size_t at) const noexcept {
    if (at >= count) return text.size();
    // Not null: `at` is below count, so there is a line, and the first one starts at 0.
    const Line* holder = line(at);
    // Within its line: the scalar readers take texts of 32-bit lengths, and a rendering may be longer.
    const std::size_t end = holder + 1 < lines.data() + lines.size() ? (holder + 1)->byte : text.size();
    return holder->byte +
           unicode::scalarPrefix(std::string_view(text).substr(holder->byte, end - holder->byte),
                                 at - holder->offset);
}

Entry entry(std::size_t index, const AgentJSON& segment, const AgentParticipants::Directory& directory) {
    Entry result;
    result.index = index;
    // Resolved before the type check, so a segment that is not an object still gets a speaker; its
    // other fields keep their defaults.
    result.speaker = directory.resolve(segment);
    if (segment.object() == nullptr) return result;
    result.start = segment["startTime"].number().value_or(0);
    result.end = segment["endTime"].number().value_or(result.start);
    if (const std::string* text = segment["text"].string()) result.text = *text;
    if (const std::string* lane = segment["lane"].string()) result.lane = *lane;
    result.gap = segment["isGap"].boolean().value_or(false);
    const std::string* cause = segment["gapCause"].string();
    result.paused = cause != nullptr && *cause == "paused";
    return result;
}

Rendering render(std::span<const std::pair<std::size_t, AgentJSON>> segments, const AgentJSON& directory) {
    // Must live until the inner render returns, since the entries view it.
    const AgentParticipants::Directory prepared(directory);
    std::vector<Entry> entries;
    entries.reserve(segments.size());
    for (const auto& [index, segment] : segments) entries.push_back(entry(index, segment, prepared));
    return render(entries);
}

namespace {

// Which names more than one participant carries: those are shown with the participant's id.
struct Carriers {
    std::string_view first;
    bool shared = false;
};
using NameCarriers = std::unordered_map<std::string_view, Carriers>;

// Has to see every entry before a label is made: the first "Ann" becomes "Ann [p1]" only because a
// later entry carries the same name with id p2. Repeats of one id do not mark the name as shared.
NameCarriers carriersOf(std::span<const Entry> entries) {
    NameCarriers names;
    for (const Entry& e : entries) {
        if (e.speaker.gap()) continue;
        auto [it, inserted] = names.try_emplace(e.speaker.name(), Carriers{e.speaker.participantId()});
        if (!inserted && it->second.first != e.speaker.participantId()) it->second.shared = true;
    }
    return names;
}

// Participant ids in order of first appearance, each with its label, made once however many lines
// carry it.
class Labels {
  public:
    explicit Labels(const NameCarriers& names) : names_(names) {}

    // The returned pointer stays valid while participants are added, because unordered_map does
    // not move its elements when it grows. `names_` must come from the same entries, or `at`
    // throws.
    const Shown* of(const AgentParticipants::Speaker& speaker) {
        const std::string_view id = speaker.participantId();
        auto [it, inserted] = shown_.try_emplace(id);
        if (inserted) {
            std::string label(speaker.name());
            if (names_.at(speaker.name()).shared) {
                label += " [";
                label += id;
                label += ']';
            }
            it->second = {label, unicode::scalarCount(label)};
            participants_.push_back(AgentJSON::object({
                {"participant_id", id},
                {"name", std::move(label)},
                {"named", speaker.named()},
                {"identity", AgentParticipants::identityText(speaker.identity())},
            }));
        }
        return &it->second;
    }

    AgentJSON participants() && { return AgentJSON(std::move(participants_)); }

  private:
    const NameCarriers& names_;
    std::unordered_map<std::string_view, Shown> shown_;
    JSONArray participants_;
};

// Adds the entry to the turn when it continues it: the same identified speaker on the same lane after
// a pause of at most the limit, and the joined line not too long.
bool joined(Turn& turn, const Entry& e, const std::optional<std::string_view>& participant,
            std::size_t length) {
    if (!turn.mergeable || turn.lane != e.lane || turn.participant != participant) return false;
    // After a turn ending at 10.0, a start at 12.0 joins and one at 12.1 does not; a start before
    // 10.0 overlaps and gets its own line. The added space counts too: 700 + 1 + 500 = 1201 is
    // over the limit.
    const double pause = e.start - turn.end;
    const bool space = !turn.text.empty() && !e.text.empty() &&
                       !unicode::isWhiteSpace(lastScalar(turn.text)) &&
                       !unicode::isWhiteSpace(firstScalar(e.text));
    const std::size_t joinedLength = turn.length + (space ? 1 : 0) + length;
    if (pause < 0 || pause > pauseLimit || joinedLength > lineLimit) return false;
    if (space) turn.text += ' ';
    turn.text += e.text;
    turn.length = joinedLength;
    turn.end = e.end;
    turn.last = e.index;
    return true;
}

}  // namespace

Rendering render(std::span<const Entry> entries) {
    using AgentParticipants::Identity;
    Rendering rendering;
    std::size_t textBytes = 0;
    for (const Entry& e : entries) textBytes += e.text.size();
    // The 48 bytes per entry are room for stamps and labels; a longer result only costs a
    // reallocation.
    rendering.text.reserve(textBytes + entries.size() * 48);
    const NameCarriers names = carriersOf(entries);
    Labels labels(names);

    Writer writer(rendering);
    std::optional<Turn> turn;
    for (const Entry& e : entries) {
        const bool gap = e.gap;
        std::optional<std::string_view> participant;
        const Shown* label = nullptr;
        if (!e.speaker.gap()) {
            participant = e.speaker.participantId();
            // Done for a gap entry too when it has a speaker, so that speaker is listed among the
            // participants.
            label = labels.of(e.speaker);
        }
        const Identity identity = e.speaker.identity();
        const bool mergeable =
            !gap && (identity == Identity::meetingParticipant || identity == Identity::localParticipant);
        const std::size_t length = unicode::scalarCount(e.text);
        if (mergeable && turn && joined(*turn, e, participant, length)) continue;
        if (turn) writer.line(*turn);
        turn = Turn{e.start,
                    e.end,
                    e.lane,
                    participant,
                    mergeable,
                    gap,
                    gap ? marker(e.paused, e.lane) : std::string(),
                    label,
                    e.index,
                    e.index,
                    std::string(e.text),
                    length};
    }
    if (turn) writer.line(*turn);
    rendering.participants = std::move(labels).participants();
    return rendering;
}

Page page(const Rendering& rendering, std::size_t offset, std::size_t budget) {
    const std::string_view text = rendering.text;
    // Subtracting cannot wrap while offset <= count, whereas offset + budget could. Past this test
    // the target lies below count, so a line holds it.
    if (rendering.count - offset <= budget) {
        return {text.substr(rendering.byteAt(offset)), rendering.count};
    }
    const std::size_t target = offset + budget;
    const Line* holder = rendering.line(target);
    std::size_t end = target;
    // A line starts inside the page, so the page ends just after the "\n" before it. With lines at
    // 0 and 22, offset 0 and budget 30, `end` is 22.
    if (holder->offset > offset) {
        end = holder->offset;
    } else {
        // One line longer than the budget: look for a cut inside it, among the boundaries of the
        // line and its "\n" (a cluster never spans lines).
        const std::size_t lineEnd =
            holder + 1 < rendering.lines.data() + rendering.lines.size() ? (holder + 1)->byte : text.size();
        const std::string_view line = text.substr(holder->byte, lineEnd - holder->byte);
        unicode::GraphemeBreaks breaks(line);
        const std::size_t from = unicode::scalarPrefix(line, offset - holder->offset);
        const std::size_t to = from + unicode::scalarPrefix(line.substr(from), budget);
        bool found = false;
        std::size_t position = to;
        // Tries cuts from the full budget down to just over half of it: for a budget of 1000, from
        // 1000 to 501 scalars. `position` is the byte place of `candidate` in the line and moves
        // back with it. The whitespace stays at the end of this page.
        for (std::size_t candidate = target; candidate > offset + budget / 2; --candidate) {
            char32_t before = 0;
            const std::size_t previous = previousScalar(line, position, before);
            if (unicode::isWhiteSpace(before) && breaks.isBoundary(position)) {
                end = candidate;
                found = true;
                break;
            }
            position = previous;
        }
        if (!found) {
            // The last cluster boundary after the page start, found by the break iterator itself so
            // that one enormous cluster costs a single pass.
            const std::size_t boundary = breaks.isBoundary(to) ? to : breaks.preceding(to);
            // When one cluster fills the whole budget, `end` stays at the target and the cluster
            // is split; an empty page would leave a reader stuck at the same offset.
            if (boundary > from) end = offset + unicode::scalarCount(line.substr(from, boundary - from));
        }
    }
    const std::size_t begin = rendering.byteAt(offset);
    return {text.substr(begin, rendering.byteAt(end) - begin), end};
}

std::string clock(double seconds) {
    std::string text;
    appendClock(text, seconds);
    return text;
}

}  // namespace qivo::TranscriptText
