// TranscriptText::render and page against a small model of the text rules written here. The input
// builds the segments (five bytes each: speaker and lane, flags, start, duration, text from a pool
// of awkward texts) after three bytes choosing the speaker directory, the page budget and an extra
// page start; a budget of exactly what is left is tried too. The model joins turns (participant, lane, pause
// of 0 to 2 s, at most 1200 scalars, a space only between two non-white ends), labels shared names with the
// participant id, lists the participants, writes gap markers and clocks, indexes the lines, and pages by the
// budget: whole lines first, then after a whitespace in the second half of the budget, then at a character
// boundary. Grapheme boundaries and speaker resolution are taken from their own units.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "json/AgentJSON.h"
#include "platform/Unicode.h"
#include "transcript/AgentParticipants.h"
#include "transcript/TranscriptText.h"

namespace {

using qivo::AgentJSON;
using qivo::JSONArray;
using qivo::JSONObject;
using qivo::fuzz::require;

// ---- the model's own Unicode: scalars of valid UTF-8, and the White_Space list ----

std::vector<char32_t> scalars(std::string_view text) {
    // Expects valid UTF-8: the lead byte alone decides how many continuation bytes are read, with
    // no check that they are there.
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
        // four bytes. E2 80 93 gives 2, then 0x80, then 0x2013.
        char32_t c = length == 1 ? byte : byte & (0x7F >> length);
        for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

bool white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Byte offset of scalar offset n in text.
std::size_t byteOf(std::string_view text, std::size_t n) {
    // Steps over whole scalars by their lead bytes and stops at the end of the text, so an n past
    // the last scalar of valid text gives the text's size.
    std::size_t at = 0;
    for (std::size_t i = 0; i < n && at < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[at]);
        at += byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    }
    return at;
}

// ---- the segments ----

const char* const texts[] = {
    "",
    "Hello",
    " world",
    "world ",
    "\u00A0nbsp",
    "e\u0301\u0302",
    "\U0001F1FA\U0001F1E6",
    "\U0001F468\u200D\U0001F469\u200D\U0001F467",
    "слово",
    "a b c",
    "\tTab",
    "x\u200By",
    "\u3000ideo",
    "line\nbreak",
    "\u0915\u094D\u0937",
    "  ",
    "end.\u2029",
};

std::string longText(std::uint8_t seed) {
    std::string text;
    // The caller's smallest seeds are 17 and 18, giving 91 and 94 words. An odd seed adds 900
    // scalars without whitespace, which takes the text past the 1200 limit by itself and, being
    // longer than half of any budget chosen from the input, forces some page ends back to a plain
    // character boundary.
    const std::size_t words = 40 + seed * 3;
    for (std::size_t i = 0; i < words; ++i) text += i % 7 == 6 ? "\U0001F1E9\U0001F1EA " : "word ";
    if (seed % 2) text += std::string(900, 'z');
    return text;
}

// Eight entries to match the three bits that index them; the null one leaves the speaker key out.
const char* const speakers[] = {"remote.1", "remote.2", "me",       "others",
                                "group",    "manual.1", "remote.3", nullptr};
const char* const lanes[] = {"others", "me", "mixed", "mic"};

// Reads b[0] to b[4], so the caller must have five bytes left. Fields are left out or given the
// wrong type on purpose, to reach the fallbacks of the renderer and the model.
AgentJSON segmentOf(const std::uint8_t* b) {
    if ((b[1] & 0x80) != 0) return AgentJSON(static_cast<double>(b[2]));  // not an object
    JSONObject segment;
    if (const char* speaker = speakers[b[0] & 7]) segment.set("speaker", speaker);
    if ((b[0] & 0x40) == 0) segment.set("lane", lanes[(b[0] >> 3) & 3]);
    if ((b[1] & 1) != 0) segment.set("isGap", true);
    if ((b[1] & 2) != 0) segment.set("gapCause", (b[1] & 4) != 0 ? "paused" : "other");
    // Quarter seconds are exact in binary, so a pause of exactly 2 s is compared without rounding.
    const double start = b[2] / 4.0;
    if ((b[1] & 8) == 0) segment.set("startTime", start);
    // The top bit of b[3] takes a second off, so the end can fall before the start: 0x82 gives 0.5
    // - 1, half a second earlier. The end is built from this start even when startTime itself was
    // left out.
    if ((b[1] & 0x10) == 0) segment.set("endTime", start + (b[3] % 16) / 4.0 - ((b[3] & 0x80) ? 1 : 0));
    // With 17 pool texts, b[4] % 19 picks one of them for 0 to 16 and a long text for 17 and 18.
    const std::size_t pool = sizeof texts / sizeof texts[0];
    if ((b[1] & 0x20) != 0) {
        segment.set("text", 5);  // not a string
    } else if (b[4] % (pool + 2) >= pool) {
        segment.set("text", longText(b[4]));
    } else {
        segment.set("text", texts[b[4] % (pool + 2)]);
    }
    return AgentJSON(std::move(segment));
}

// The choices cover a default value in place of a directory, distinct names, one name shared by
// several speakers, and an empty name beside a named "me".
AgentJSON directoryOf(std::uint8_t choice) {
    switch (choice % 4) {
        case 0:
            return AgentJSON();
        case 1:
            return AgentJSON::decode(R"({"speakers":{"remote.1":{"name":"Ann"},"remote.2":{"name":"Bob"}}})");
        case 2:
            return AgentJSON::decode(R"({"speakers":{"remote.1":{"name":"Ann"},"remote.2":{"name":"Ann"},
                                                         "remote.3":{"name":"Cy"},"manual.1":{"name":"Ann"}}})");
        default:
            return AgentJSON::decode(R"({"speakers":{"remote.2":{"name":""},"me":{"name":"Ann"}}})");
    }
}

// ---- the model ----

std::string clock(double seconds) {
    if (!std::isfinite(seconds)) return "00:00";
    // Clamping comes before the cast, so a negative time shows as 00:00 and a huge one cannot
    // overflow the integer. 3599.75 is floored to 59:59, and 3600 becomes 1:00:00.
    const auto s = static_cast<long long>(std::floor(std::min(std::max(seconds, 0.0), 1e9)));
    char text[32];
    if (s > 3599) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%02lld:%02lld", s / 60, s % 60);
    }
    return text;
}

// One line of the rendering to be. It is filled by position, so the order of the fields matters.
// head is the speaker's label or the gap marker, length counts the scalars of text, and first and
// last are the segment numbers the entries carry, not positions in the list.
struct Turn {
    double start, end;
    std::string lane;
    std::optional<std::string> participant;
    bool mergeable, gap;
    std::string head, text;
    std::size_t length, first, last;
};

// count is the length of text in scalars, kept in step with every append; page offsets and budgets
// use the same unit.
struct Model {
    std::string text;
    std::size_t count = 0;
    std::vector<qivo::TranscriptText::Line> lines;
    JSONArray participants;
};

std::string stringOr(const AgentJSON& value, const char* fallback) {
    return value.string() != nullptr ? *value.string() : fallback;
}

std::string gapMarker(const AgentJSON& segment) {
    // A pause hides the lane; any other cause reads as if there were none. A lane outside the map,
    // such as "mic", is shown as it is.
    if (segment["gapCause"] == AgentJSON("paused")) return "(пауза записи)";
    const std::string lane = stringOr(segment["lane"], "others");
    const std::map<std::string, std::string> shown = {
        {"me", "микрофон"}, {"others", "собеседники"}, {"mixed", "запись"}};
    return "(пропуск звука: " + (shown.contains(lane) ? shown.at(lane) : lane) + ")";
}

// Works in three passes: resolve every segment and collect the ids behind each name, join segments
// into turns, then write the turns as lines. Labels need the first pass complete, because a later
// segment can make an earlier name ambiguous.
Model modelRender(const std::vector<std::pair<std::size_t, AgentJSON>>& entries, const AgentJSON& directory) {
    std::vector<AgentJSON> resolved;
    std::map<std::string, std::set<std::string>> idsOfName;
    for (const auto& [index, segment] : entries) {
        resolved.push_back(qivo::AgentParticipants::resolve(segment, directory));
        const AgentJSON& r = resolved.back();
        if (r["speaker_name"].string() != nullptr && r["participant_id"].string() != nullptr) {
            idsOfName[*r["speaker_name"].string()].insert(*r["participant_id"].string());
        }
    }
    const auto label = [&](const AgentJSON& r) {
        const std::string name = stringOr(r["speaker_name"], ""), id = stringOr(r["participant_id"], "");
        // Only ids met in the entries count: two speakers called Ann in the directory still give a
        // plain "Ann" if just one of them appears. A name not collected gets an empty set here,
        // and so stays plain.
        return idsOfName[name].size() >= 2 ? name + " [" + id + "]" : name;
    };

    Model model;
    std::set<std::string> met;
    std::vector<Turn> turns;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const AgentJSON& segment = entries[i].second;
        const AgentJSON& r = resolved[i];
        const bool object = segment.object() != nullptr;
        // A segment that is not an object still makes a turn: times 0, lane "others", no text. In
        // an object, a missing end falls back to the start.
        const double start = object ? segment["startTime"].number().value_or(0) : 0;
        const double end = object ? segment["endTime"].number().value_or(start) : 0;
        const std::string text = object ? stringOr(segment["text"], "") : "";
        const std::string lane = object ? stringOr(segment["lane"], "others") : "others";
        const bool gap = object && segment["isGap"] == AgentJSON(true);
        std::optional<std::string> participant;
        if (r["participant_id"].string() != nullptr) participant = *r["participant_id"].string();
        // insert succeeds only on the first meeting, which keeps the list in order of appearance.
        // This runs before the gap branch, so a participant met only in a gap is listed too.
        if (participant && met.insert(*participant).second) {
            model.participants.push_back(AgentJSON::object({{"participant_id", *participant},
                                                            {"name", label(r)},
                                                            {"named", r["speaker_named"]},
                                                            {"identity", r["speaker_identity"]}}));
        }
        const std::size_t length = scalars(text).size();
        const std::size_t index = entries[i].first;
        // A gap is a turn of its own and not mergeable, so speech on either side of it is never
        // joined across it.
        if (gap) {
            turns.push_back(
                {start, end, lane, participant, false, true, gapMarker(segment), text, length, index, index});
            continue;
        }
        const std::string identity = stringOr(r["speaker_identity"], "");
        const bool mergeable = identity == "meeting_participant" || identity == "local_participant";
        // The pause runs from the end of the segment joined last. After an end of 10.0, a start of
        // 12.0 joins, while 12.25 is too late and 9.75 overlaps; both open a new turn.
        if (mergeable && !turns.empty() && turns.back().mergeable && turns.back().lane == lane &&
            turns.back().participant == participant && start - turns.back().end >= 0 &&
            start - turns.back().end <= 2.0) {
            Turn& last = turns.back();
            const std::vector<char32_t> before = scalars(last.text), after = scalars(text);
            const bool space =
                !before.empty() && !after.empty() && !white(before.back()) && !white(after.front());
            const std::string joined = last.text + (space ? " " : "") + text;
            const std::size_t joinedLength = before.size() + (space ? 1 : 0) + after.size();
            // The added space counts: 1195 + 1 + 4 scalars still join, one more does not and falls
            // through to a new turn. The limit only stops joining; a single longer segment is kept
            // whole.
            if (joinedLength <= 1200) {
                last.text = joined;
                last.length = joinedLength;
                last.end = end;
                last.last = index;
                continue;
            }
        }
        turns.push_back(
            {start, end, lane, participant, mergeable, false, label(r), text, length, index, index});
    }
    for (const Turn& turn : turns) {
        // The newline goes in before the offset is taken, so it belongs to the line above. A
        // newline inside a segment's text starts no entry in lines.
        if (!model.lines.empty()) {
            model.text += "\n";
            ++model.count;
        }
        model.lines.push_back({model.count, turn.first, turn.last, model.text.size()});
        std::string line = "[" + clock(turn.start) + "\u2013" + clock(turn.end) + "] " + turn.head;
        // Speech keeps its colon even with empty text; a gap adds its text only when there is
        // some.
        if (!turn.gap) line += ": " + turn.text;
        if (turn.gap && !turn.text.empty()) line += " " + turn.text;
        model.text += line;
        model.count += scalars(line).size();
    }
    return model;
}

const qivo::TranscriptText::Line* lineAt(const Model& model, std::size_t at) {
    const qivo::TranscriptText::Line* found = nullptr;
    for (const auto& line : model.lines) {
        // Offsets rise, so the last line starting at or before the place is the answer. The first
        // starts at 0, so null means there are no lines, and a place past the end gives the last
        // line.
        if (line.offset > at) break;
        found = &line;
    }
    return found;
}

// The rendering's text as the page rules look at it: its scalars, where each starts in bytes, and
// which of those places are character boundaries.
struct Positions {
    explicit Positions(const std::string& text) : all(scalars(text)) {
        qivo::unicode::GraphemeBreaks breaks(text);
        std::size_t byte = 0;
        // Runs one step past the last scalar, so bytes and boundary also have an entry for the end
        // of the text, which a page may end on.
        for (std::size_t i = 0; i <= all.size(); ++i) {
            bytes.push_back(byte);
            boundary.push_back(breaks.isBoundary(byte));
            if (i < all.size()) byte += byteOf(std::string_view(text).substr(byte), 1);
        }
    }
    std::vector<char32_t> all;
    std::vector<std::size_t> bytes;
    std::vector<bool> boundary;
};

// The end of the page from offset with the budget.
std::size_t modelPageEnd(const Model& model, const Positions& at, std::size_t offset, std::size_t budget) {
    // Needs offset <= count, as the subtraction is unsigned. Past this line the target lies inside
    // the text, so the indexing below stays in range.
    if (model.count - offset <= budget) return model.count;
    const std::size_t target = offset + budget;
    // With lines at 0, 30 and 70, offset 0 and budget 50, the target falls in the line at 30 and
    // the page ends there, newline included. A line that began at or before the offset is too long
    // for this and must be cut.
    if (const auto* line = lineAt(model, target); line != nullptr && line->offset > offset)
        return line->offset;
    // For offset 0 and budget 10 this tries ends 10 down to 6; the whitespace stays on the page it
    // closes.
    for (std::size_t end = target; end > offset + budget / 2; --end) {
        if (white(at.all[end - 1]) && at.boundary[end]) return end;
    }
    for (std::size_t end = target; end > offset; --end) {
        if (at.boundary[end]) return end;
    }
    // A single character longer than the budget is cut between scalars, since a page that took
    // nothing would never move on.
    return target;
}

void checkPage(const qivo::TranscriptText::Rendering& rendering, const Model& model, const Positions& at,
               std::size_t offset, std::size_t budget) {
    const qivo::TranscriptText::Page page = qivo::TranscriptText::page(rendering, offset, budget);
    const std::size_t end = modelPageEnd(model, at, offset, budget);
    // The end is compared first, in scalars; the byte table then turns the same range into the
    // slice of text expected.
    require(page.end == end);
    require(page.text ==
            std::string_view(model.text).substr(at.bytes[offset], at.bytes[end] - at.bytes[offset]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const AgentJSON directory = directoryOf(data[0]);
    // Gives 1 to 128, or 1101 to 1228 with the top bit set: 0x85 makes 1 + 5 + 1100 = 1106. It is
    // never 0, which the paging needs to advance.
    const std::size_t budget = 1 + data[1] % 128 + (data[1] & 0x80 ? 1100 : 0);
    std::vector<std::pair<std::size_t, AgentJSON>> entries;
    // Segments get the numbers 0, 2, 4 and so on, so a mix-up between a segment's number and its
    // position shows. A tail shorter than five bytes is dropped.
    for (std::size_t at = 3; at + 5 <= size; at += 5) entries.emplace_back(at / 5 * 2, segmentOf(data + at));

    const qivo::TranscriptText::Rendering rendering = qivo::TranscriptText::render(entries, directory);
    const Model model = modelRender(entries, directory);
    require(rendering.text == model.text && rendering.count == model.count);
    require(rendering.participants == AgentJSON(model.participants));
    // Must hold before the loop, which indexes both lists by the model's size.
    require(rendering.lines.size() == model.lines.size());
    for (std::size_t i = 0; i < model.lines.size(); ++i) {
        require(rendering.lines[i].offset == model.lines[i].offset);
        require(rendering.lines[i].firstSegment == model.lines[i].firstSegment);
        require(rendering.lines[i].lastSegment == model.lines[i].lastSegment);
        require(rendering.lines[i].byte == model.lines[i].byte);
    }
    // The last place comes straight from the input and may lie past the end of a short text.
    for (const std::size_t at : {std::size_t{0}, model.count / 2, model.count, std::size_t{data[2]}}) {
        require(rendering.line(at) == nullptr ? lineAt(model, at) == nullptr
                                              : rendering.line(at)->offset == lineAt(model, at)->offset);
    }

    // Every page from the start (the first hundred), then one from a chosen start.
    const Positions at(model.text);
    std::size_t offset = 0;
    // Each page takes at least one scalar, so the loop ends by itself; the cap bounds the work
    // when the budget is tiny.
    for (int pages = 0; offset < model.count && pages < 100; ++pages) {
        checkPage(rendering, model, at, offset, budget);
        offset = modelPageEnd(model, at, offset, budget);
    }
    // A page starting at the very end must be empty and end where it starts.
    checkPage(rendering, model, at, model.count, budget);
    // Scales the byte to a start below count: 128 of 256 in 300 scalars gives 150. It may fall
    // inside a character or in mid-line.
    const std::size_t chosen = model.count == 0 ? 0 : data[2] * model.count / 256;
    checkPage(rendering, model, at, chosen, budget);
    // A budget of exactly what is left takes all of it.
    for (const std::size_t from : {std::size_t{0}, chosen}) {
        if (from < model.count) checkPage(rendering, model, at, from, model.count - from);
    }
    return 0;
}
