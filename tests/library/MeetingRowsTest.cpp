// The meeting list's rows read straight from the registry text are those of its parsed meetings.
#include "library/MeetingRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixtures/ExpectFailure.h"
#include "json/AgentFailure.h"
#include "library/LocalLibrary.h"

namespace qivo {
namespace {

// An empty scope sets no limit, so meetings without a project id are listed too.
const std::set<std::string> everyProject;

// The meetings come from the text passed in, so the library's path may lead nowhere. The result is
// already filtered and in list order, which lets callers match it with rows by index. An
// unsupported registry makes it throw.
std::vector<AgentJSON> visible(std::string_view text, const std::set<std::string>& scope = everyProject) {
    return LocalLibrary("/nonexistent", std::nullopt, scope, {}).visibleMeetings(AgentJSON::decode(text));
}

void expectSameRows(const MeetingRows& a, const MeetingRows& b) {
    // An ASSERT leaves this helper at once, so the loop below never asks b for a row it does not
    // have.
    ASSERT_EQ(a.size(), b.size());
    std::vector<std::string_view> namesA, namesB;
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(a.card(i), b.card(i));
        EXPECT_EQ(a.projectID(i), b.projectID(i));
        EXPECT_EQ(a.createdAt(i), b.createdAt(i));
        EXPECT_EQ(a.participants(i, namesA), b.participants(i, namesB));
        EXPECT_EQ(namesA, namesB);
    }
}

// Rows from the text and from the parsed meetings agree, and each card text is the card's own.
MeetingRows expectRowsOfText(std::string_view text, const std::set<std::string>& scope = everyProject) {
    // This is the reference: the text is fully decoded, and the rows are built from the meetings
    // with no earlier rows to draw on.
    const std::vector<AgentJSON> meetings = visible(text, scope);
    const MeetingRows fromMeetings = MeetingRows::ofMeetings(meetings, nullptr);
    const std::optional<MeetingRows> fromText = MeetingRows::ofRegistryText(text, scope, nullptr);
    EXPECT_TRUE(fromText.has_value()) << "the tape decides this text";
    // The ASSERT macros need a function returning void, so the failure is recorded above and the
    // parsed rows are returned, which gives the caller something valid to go on with.
    if (!fromText) return fromMeetings;
    expectSameRows(*fromText, fromMeetings);
    // Row i and meeting i belong together because both are in list order. Comparing texts alone
    // would miss a fault shared by both writers, so the card is also decoded and compared with
    // meetingCard.
    for (std::size_t i = 0; i < meetings.size(); ++i) {
        std::string card;
        LocalLibrary::appendCardText(card, meetings[i]);
        EXPECT_EQ(fromText->card(i), card);
        EXPECT_EQ(AgentJSON::decode(card), LocalLibrary::meetingCard(meetings[i]));
    }
    return *fromText;
}

// The entries are pasted in as they are, so a test can pass ones that are odd, duplicated or not
// valid JSON at all.
std::string registry(std::string_view recordings) {
    return R"({"version":4,"recordings":[)" + std::string(recordings) + "]}";
}

TEST(MeetingRows, TextAndParsedMeetingsGiveTheSameRows) {
    // In the duplicate keys case the first entry ends up as id c, dated 2025 and not pending, so
    // it is visible and comes before b. Taking the first of each pair would hide it. Among the
    // numbers, 9007199254740993 is 2^53 + 1, the first whole number a double can not hold, so a
    // detour through double would show in the card.
    const struct {
        const char* description;
        std::string text;
    } cases[] = {
        {"keys unsorted, values of every kind",
         registry(R"({"title":"T","id":"b","createdAt":"2024-05-01T10:00:00Z","durationSeconds":1.0,)"
                  R"("acceptedRevision":2,"state":null,"details":{"z":[1,{"b":2,"a":1}],"a":true}})")},
        {"duplicate keys: the last one counts, for order and visibility too",
         registry(
             R"({"id":"a","id":"c","createdAt":"2024","createdAt":"2025","pendingOperation":"x",)"
             R"("pendingOperation":null,"title":"first","title":"second"},{"id":"b","createdAt":"2024"})")},
        {"escapes in strings and keys",
         registry(R"({"id":"q\"uote","title":"a/b\\c\n\u0001\u00e9\ud83d\ude00","projectID":"p\tq",)"
                  R"("createdAt":"2024\u002d05","details":{"k\"ey":"\/"}})")},
        {"numbers as the decoder reads them",
         registry(R"({"id":"n","durationSeconds":-0,"acceptedRevision":12345678901234567,)"
                  R"("details":[1e300,-5,0.1,2.50,1E2,-0.0,9007199254740993]})")},
        {"entries that are not objects", registry(R"(42,"text",null,[1],{},true)")},
        {"pending operations hide, null ones do not",
         registry(R"({"id":"a","pendingOperation":{"kind":"move"}},{"id":"b","pendingOperation":null},)"
                  R"({"id":"c","pendingOperation":false})")},
        {"participants of every kind",
         registry(
             R"({"id":"a","participants":["Ann",{"name":"Bob"},7,"","Zoë"]},{"id":"b","participants":"x"},)"
             R"({"id":"c","participants":[]},{"id":"d"})")},
        {"equal dates order by id, newest first",
         registry(R"({"id":"b","createdAt":"2024-01-01"},{"id":"a","createdAt":"2024-01-01"},)"
                  R"({"id":"c","createdAt":"2025-01-01"},{"id":"d","createdAt":7})")},
        {"no recordings", registry("")},
        {"version 0 and other members", R"({"other":[1,2],"recordings":[{"id":"x"}],"version":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        expectRowsOfText(c.text);
    }
}

TEST(MeetingRows, TheScopeAndTheFilterFieldsAreReadAsTheMeetingsHoldThem) {
    const std::string text = registry(
        R"({"id":"a","projectID":"p1","createdAt":"2024-05-01T10:00:00Z","participants":["Ann","B\"ob"]},)"
        R"({"id":"b","projectID":"P2","createdAt":"2024-06-01T10:00:00Z"},{"id":"c","projectID":5})");
    // The newest comes first, so b is row 0 and a is row 1. The project id of c is a number, which
    // matches no scope, so c drops out.
    const MeetingRows rows = expectRowsOfText(text, {"P1", "P2"});
    ASSERT_EQ(rows.size(), 2u) << "lower-case project ids are in the upper-cased scope";
    // Upper case serves only to compare with the scope; the row gives the id back as the registry
    // spells it.
    EXPECT_EQ(rows.projectID(0), "P2");
    EXPECT_EQ(rows.projectID(1), "p1");
    EXPECT_EQ(rows.createdAt(1), "2024-05-01T10:00:00Z");
    std::vector<std::string_view> names;
    // False means the entry has no participants member. That differs from true with names, so the
    // result has to be checked and not just the vector.
    EXPECT_FALSE(rows.participants(0, names));
    EXPECT_TRUE(rows.participants(1, names));
    EXPECT_EQ(names, (std::vector<std::string_view>{"Ann", "B\"ob"})) << "the raw text, not the escaped one";
    // Without a scope c is listed as well, and having no date it comes last, as row 2.
    const MeetingRows all = expectRowsOfText(text);
    EXPECT_EQ(all.projectID(2), std::nullopt) << "a number is no project id";
}

TEST(MeetingRows, RefusesWhatTheParsedRegistryRefuses) {
    // Version 4 and version 0 are accepted elsewhere in these tests; here are a higher one, a
    // string, a fraction and none at all. The last text starts with a good version, but the later
    // 9 counts.
    for (const std::string_view text :
         {R"({"version":5,"recordings":[]})", R"({"version":"4","recordings":[]})",
          R"({"version":4,"recordings":{}})", R"({"version":4.5,"recordings":[]})", R"({"recordings":[]})",
          "[]", R"({"version":4,"recordings":[],"version":9})"}) {
        SCOPED_TRACE(text);
        // A refusal is thrown, while an empty optional only means that the text must be parsed
        // instead. The two must not be mixed up, and both ways have to refuse with the same code
        // and message.
        test::expectFailure([&] { MeetingRows::ofRegistryText(text, everyProject, nullptr); },
                            "unsupported_format", "Unsupported recordings registry");
        test::expectFailure([&] { visible(text); }, "unsupported_format", "Unsupported recordings registry");
    }
}

// Where the tape can not decide, or the rows would be far larger than the text, none are made and
// the parsed meetings serve.
TEST(MeetingRows, LeavesToTheParsedMeetingsWhatTheTapeCanNotDecide) {
    // Besides broken and empty text there are two numbers at the limits: an exponent padded with
    // zeros, which is worth just 1e1, and 18446744073709551616, which is 2^64 and so one more than
    // an unsigned 64-bit integer holds.
    for (const std::string& text : {std::string("{"), registry(R"({"id":"a","n":1e00000000000000000001})"),
                                    registry(R"({"id":"a","n":18446744073709551616})"), std::string()}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(MeetingRows::ofRegistryText(text, everyProject, nullptr).has_value());
    }
    std::string tiny;
    // Each entry after the first costs three characters, so 20000 of them take only 59999, while
    // every one would need a card of its own.
    for (int i = 0; i < 20000; ++i) tiny += i == 0 ? "{}" : ",{}";
    const std::string text = registry(tiny);
    EXPECT_FALSE(MeetingRows::ofRegistryText(text, everyProject, nullptr).has_value())
        << "cards of many empty entries pass the bound";
    // The parsed way has no such bound and still lists every entry.
    EXPECT_EQ(MeetingRows::ofMeetings(visible(text), nullptr).size(), 20000u);
}

// The order compares whole dates byte by byte (unsigned), then ids, and keeps the registry's order
// of full ties, whatever the dates share at their start or hold past it.
TEST(MeetingRows, VisibleOrderComparesWholeDatesThenIDs) {
    using namespace std::string_literals;
    // The dates include prefixes of one another, a repeated one and some with zero bytes, which
    // need the s suffix because a plain literal would end at the first zero. The byte 0xC3 must
    // rank above 0x7F, which a comparison of signed chars gets wrong.
    const std::vector<std::string> dates = {"",
                                            "a",
                                            "a\0"s,
                                            "a\0\0b"s,
                                            "2024-05-01T10:00:00Z",
                                            "2024-05-01T10:00:00.5Z",
                                            "2024-05-01T10:00",
                                            "2024-05-01T10:00\0"s,
                                            "2024-05-01T10:00:01Z",
                                            "\xC3\xA9",
                                            "\x7F",
                                            "2024-05-01T10:00:00Z"};
    std::vector<MeetingRows::EntryKeys> entries;
    for (std::size_t i = 0; i < dates.size(); ++i) {
        // The ids b, a, a put every date's entries out of order and add a full tie. The remainder
        // is 3 for i = 3 and i = 8, so those two dates are pending: of 36 entries, 30 stay
        // visible.
        for (const char* id : {"b", "a", "a"}) entries.push_back({i % 5 == 3, "", dates[i], id});
    }
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].pending) expected.push_back(i);
    }
    // The sort must be stable, since full ties keep the registry's order. The date at 4 comes
    // again at 11, with entries 12 to 14 and 33 to 35, and these must come out as 13, 14, 34, 35,
    // 12, 33.
    std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].createdAt != entries[b].createdAt) return entries[a].createdAt > entries[b].createdAt;
        return entries[a].id < entries[b].id;
    });
    EXPECT_EQ(MeetingRows::visibleOrder(entries, everyProject), expected);
}

// Revisions taken from the rows of an earlier text are the ones that would be computed: a changed
// title, a meeting added at the top, one removed, two swapped.
TEST(MeetingRows, RevisionsFromAnEarlierTextAreTheOnesComputed) {
    auto entry = [](char id, const std::string& title, const std::string& created) {
        return R"({"id":")" + std::string(1, id) + R"(","title":")" + title + R"(","createdAt":")" + created +
               R"(","folderID":"F","project":"p/)" + std::string(1, id) + R"("})";
    };
    const std::string a = entry('a', "A", "2024-05"), b = entry('b', "B", "2024-04"),
                      c = entry('c', "C", "2024-03"), d = entry('d', "D", "2024-06");
    // In the last text a and c trade dates, so the list turns from a, b, c into c, b, a while the
    // registry's order stays. A revision taken over by position instead of by content would be
    // wrong there.
    const std::vector<std::string> texts = {
        registry(a + "," + b + "," + c),
        registry(a + "," + entry('b', "B2", "2024-04") + "," + c),
        registry(d + "," + a + "," + b + "," + c),
        registry(a + "," + c),
        registry(entry('a', "A", "2024-03") + "," + b + "," + entry('c', "C", "2024-05")),
    };
    for (const std::string& earlierText : texts) {
        const std::optional<MeetingRows> earlier =
            MeetingRows::ofRegistryText(earlierText, everyProject, nullptr);
        ASSERT_TRUE(earlier);
        // Each text follows each other one and itself, so additions are also seen as removals and
        // changes are undone.
        for (const std::string& text : texts) {
            SCOPED_TRACE(earlierText + " then " + text);
            // Only the earlier rows are given here, not the text they came from; the next test
            // passes both. The earlier rows must stay alive during the call, as they are passed by
            // pointer.
            const std::optional<MeetingRows> rows =
                MeetingRows::ofRegistryText(text, everyProject, &*earlier);
            ASSERT_TRUE(rows);
            expectSameRows(*rows, MeetingRows::ofMeetings(visible(text), nullptr));
        }
    }
}

// Rows made after an earlier text, given that text, are the rows made afresh: whatever changed, and
// wherever. A row said to have an earlier card has that card's very text, and the rows of entries
// whose bytes did not change all have one.
TEST(MeetingRows, RowsTakenOverFromAnEarlierTextAreTheOnesMadeAfresh) {
    // The months for n from 0 to 5 are 1, 6, 2, 7, 3 and 8, so the list order is 5, 3, 1, 4, 2, 0
    // and never that of the registry. The "[,]" in a string and the nested arrays hold characters
    // that a search for the end of an entry must not stop at. Since the last duplicate key counts,
    // extra can override a member given before it.
    auto entry = [](int n, const std::string& title, const std::string& extra = "") {
        const std::string id = "id" + std::to_string(n);
        return R"({"id":")" + id + R"(","title":")" + title + R"(","createdAt":"2024-0)" +
               std::to_string(1 + (n * 5) % 9) + R"(","projectID":")" + (n % 3 == 0 ? "p2" : "p1") +
               R"(","participants":["Ann","B)" + id + R"("],"details":{"n":[)" + std::to_string(n) +
               R"(,{"a":"[,]"}]})" + extra + "}";
    };
    std::vector<std::string> base;
    for (int n = 0; n < 6; ++n) base.push_back(entry(n, "Meeting " + std::to_string(n)));
    auto join = [](const std::vector<std::string>& entries, const std::string& comma = ",") {
        std::string joined;
        for (const std::string& each : entries) joined += (joined.empty() ? "" : comma) + each;
        return registry(joined);
    };
    auto with = [&](std::size_t at, const std::string& replacement) {
        std::vector<std::string> entries = base;
        entries[at] = replacement;
        return join(entries);
    };
    auto without = [&](std::size_t at) {
        std::vector<std::string> entries = base;
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
        return join(entries);
    };
    auto inserted = [&](std::size_t at) {
        std::vector<std::string> entries = base;
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), entry(9, "New"));
        return join(entries);
    };
    std::vector<std::string> swapped = base;
    std::swap(swapped[1], swapped[4]);
    // Inserted before the closing brace, this opens a string. The text below leaves that brace
    // off, adds entry 3 with its quotes escaped, and only then closes string and object. The bytes
    // of entry 3 are nearly all still there but are no longer a meeting.
    std::string swallowing = base[2];  // its title swallows the entry after it, unescaped quotes escaped
    swallowing.insert(swallowing.size() - 1, R"(,"x":")");
    std::string swallowed = base[3];
    // The insertion moves the quote one place on, so the step of 2 passes both the backslash and
    // the quote. A shorter step would find the same quote again without end.
    for (std::size_t at = 0; (at = swallowed.find('"', at)) != std::string::npos; at += 2)
        swallowed.insert(at, "\\");
    const struct {
        const char* description;
        std::string text;
    } texts[] = {
        {"the base", join(base)},
        {"the first changed", with(0, entry(0, "Changed"))},
        {"one in the middle changed", with(2, entry(2, "Changed"))},
        {"the last changed", with(5, entry(5, "Changed"))},
        {"one inserted first", inserted(0)},
        {"one inserted in the middle", inserted(3)},
        {"one inserted last", inserted(6)},
        {"the first removed", without(0)},
        {"one in the middle removed", without(3)},
        {"the last removed", without(5)},
        {"two swapped", join(swapped)},
        {"white space between entries", join(base, " ,\n ")},
        {"white space inside an entry", with(2, entry(2, "Meeting 2", " "))},
        {"an escape that reads as the same text", with(1, entry(1, "Meeting \\u0031"))},
        {"one hidden by a pending operation",
         with(4, entry(4, "Meeting 4", R"(,"pendingOperation":"move")"))},
        {"one moved to another project", with(1, entry(1, "Meeting 1", R"(,"projectID":"p2")"))},
        {"one made the newest", with(3, entry(3, "Meeting 3", R"(,"createdAt":"2025")"))},
        {"a string that swallows what was an entry",
         registry(base[0] + "," + base[1] + "," + swallowing.substr(0, swallowing.size() - 1) + "," +
                  swallowed + "\"}," + base[4] + "," + base[5])},
        {"members of the root around the recordings",
         R"({"a":{"recordings":[1]},"version":4,"recordings":[)" + base[0] + "," + base[1] +
             R"(],"z":[[],{"recordings":2}]})"},
        {"the recordings given twice, the last counting",
         R"({"version":4,"recordings":[)" + base[2] + R"(],"recordings":[)" + base[0] + "," + base[1] + "]}"},
        {"a root key that holds an escape", R"({"version":4,"recor\u0064ings":[)" + base[0] + "]}"},
        {"no recordings", registry("")},
    };
    // The scope is in upper case while the entries say p1 and p2. Under P1 the entries 0 and 3 are
    // left out, so row numbers and registry positions differ even more, and the entry moved to p2
    // disappears.
    for (const std::set<std::string>& scope : {everyProject, std::set<std::string>{"P1"}}) {
        for (const auto& before : texts) {
            const std::optional<MeetingRows> earlier =
                MeetingRows::ofRegistryText(before.text, scope, nullptr);
            ASSERT_TRUE(earlier);
            for (const auto& after : texts) {
                SCOPED_TRACE(std::string(before.description) + ", then " + after.description +
                             (scope.empty() ? "" : ", in a scope"));
                // The earlier rows go together with the very text they were made from, since
                // unchanged entries are recognised by their bytes.
                const std::optional<MeetingRows> rows =
                    MeetingRows::ofRegistryText(after.text, scope, &*earlier, false, before.text);
                ASSERT_TRUE(rows);
                expectSameRows(*rows, MeetingRows::ofMeetings(visible(after.text, scope), nullptr));
                std::size_t taken = 0;
                for (std::size_t row = 0; row < rows->size(); ++row) {
                    // The value is a row number in the earlier list, not a position in the
                    // registry, and it is absent for a row made afresh.
                    if (const std::optional<std::size_t> was = rows->earlierRow(row)) {
                        ++taken;
                        EXPECT_EQ(rows->card(row), earlier->card(*was));
                    }
                }
                if (after.text == before.text) {
                    // With the same text nothing may be made afresh; without this check, rows that
                    // never took anything over would pass all the others.
                    EXPECT_EQ(taken, rows->size());
                }
                // And what these rows hand on to the rows after them is right too.
                for (const std::string& next : {texts[0].text, texts[2].text}) {
                    // Rows that were partly taken over now serve as the earlier ones, so a wrong
                    // hand-over that does not show in their cards can still show one step later.
                    const std::optional<MeetingRows> then =
                        MeetingRows::ofRegistryText(next, scope, &*rows, false, after.text);
                    ASSERT_TRUE(then);
                    expectSameRows(*then, MeetingRows::ofMeetings(visible(next, scope), nullptr));
                }
            }
        }
    }
    // Each change leaves the unchanged meetings' rows taken over.
    const std::optional<MeetingRows> earlier = MeetingRows::ofRegistryText(join(base), everyProject, nullptr);
    for (std::size_t at = 0; at < base.size(); ++at) {
        SCOPED_TRACE(at);
        // "Changed" is two characters shorter than "Meeting 0", so every entry after the changed
        // one starts two bytes earlier and has to be recognised at its new place. Id and date stay
        // the same, so the list order does too.
        const std::optional<MeetingRows> rows = MeetingRows::ofRegistryText(
            with(at, entry(static_cast<int>(at), "Changed")), everyProject, &*earlier, false, join(base));
        std::size_t taken = 0;
        for (std::size_t row = 0; row < rows->size(); ++row) taken += rows->earlierRow(row).has_value();
        // Five of the six rows, no more and no less: a sixth would mean that the changed meeting
        // passed for an unchanged one.
        EXPECT_EQ(taken, base.size() - 1);
    }
}

}  // namespace
}  // namespace qivo
