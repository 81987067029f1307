// Speakers of transcript segments: ranks, merged names, the fallback labels, and the prepared directory
// answering exactly as the one-off form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcript/AgentParticipants.h"

namespace qivo {
namespace {

namespace P = AgentParticipants;

// Builds {"speakers": {key: {"name": name}}}. The name is an AgentJSON and not a string, so that a
// case can store a value such as 7 where a name belongs.
AgentJSON speakers(std::initializer_list<std::pair<const char*, AgentJSON>> entries) {
    JSONObject object;
    for (const auto& [key, name] : entries) object.set(key, AgentJSON::object({{"name", name}}));
    return AgentJSON::object({{"speakers", AgentJSON(std::move(object))}});
}

// The whole expected result for a segment that holds nothing but its speaker. resolve keeps the
// other keys of a segment, and the comparison covers the full object, so cases with "lane", "text"
// or "isGap" write out their result instead of calling this.
AgentJSON resolved(std::string speaker, AgentJSON pid, AgentJSON name, bool named, const char* identity) {
    return AgentJSON::object({{"speaker", speaker},
                              {"participant_id", pid},
                              {"speaker_name", name},
                              {"speaker_named", named},
                              {"speaker_identity", identity}});
}

struct Case {
    const char* description;
    // A string under "speaker" is the key, even an empty one. Otherwise the lane decides: "me"
    // gives the key "me", and another lane such as "mic" gives "others", as does a segment that is
    // no object. Only a boolean true in "isGap" makes a gap; the text "true" leaves an ordinary
    // segment.
    AgentJSON segment;
    // Keys with exactly equal names share the participant id of the lowest-ranked key, so "Ann "
    // and "Ann" stay apart. A name that is empty, not a string or made of blanks only, the
    // no-break space U+00A0 and the wide space U+3000 included, counts as absent: it neither
    // merges nor is shown. A name with other characters is kept with the blanks around it, as "
    // Ann\n" shows.
    AgentJSON directory;
    // Compared as a whole object by the resolve forms and field by field against a Speaker, so it
    // must hold all five speaker fields, even where the id and the name are null.
    AgentJSON expected;
};

std::vector<Case> cases() {
    // Gives no speaker a name, so the cases that use it show the fallback labels.
    const AgentJSON none;
    // Merging follows the rank, group first and then number. "manual.1" and "remote.7" with one
    // name give remote.7, since remote is group 0 and manual group 1, although 7 is greater than
    // 1. Between "remote.10" and "remote.9" the 9 wins as a number, where a text comparison would
    // pick "remote.10". For a numbered label the key is split at dots and empty pieces are
    // dropped, so ".remote..3." reads as remote and 3, and "+03" reads as 3. The number must fit a
    // signed 64-bit integer: 9223372036854775808 is one too large and gets the general label, yet
    // the id stays the raw key.
    return {
        {"the local microphone, other keys kept", AgentJSON::object({{"lane", "me"}, {"text", "hi"}}), none,
         AgentJSON::object({{"lane", "me"},
                            {"text", "hi"},
                            {"speaker", "me"},
                            {"participant_id", "me"},
                            {"speaker_name", "Я"},
                            {"speaker_named", false},
                            {"speaker_identity", "local_participant"}})},
        {"a remote voice without a name", AgentJSON::object({{"speaker", "remote.3"}}), none,
         resolved("remote.3", "remote.3", "Участник 3", false, "meeting_participant")},
        {"a manual voice without a name", AgentJSON::object({{"speaker", "manual.2"}}), none,
         resolved("manual.2", "manual.2", "Добавленный участник 2", false, "meeting_participant")},
        {"one name merges onto the lowest rank", AgentJSON::object({{"speaker", "speaker.4"}}),
         speakers({{"speaker.4", "Ann"}, {"remote.1", "Ann"}}),
         resolved("speaker.4", "remote.1", "Ann", true, "meeting_participant")},
        {"remote ranks before manual", AgentJSON::object({{"speaker", "manual.1"}}),
         speakers({{"manual.1", "Ann"}, {"remote.7", "Ann"}}),
         resolved("manual.1", "remote.7", "Ann", true, "meeting_participant")},
        {"numbers compare as numbers", AgentJSON::object({{"speaker", "remote.10"}}),
         speakers({{"remote.10", "Ann"}, {"remote.9", "Ann"}}),
         resolved("remote.10", "remote.9", "Ann", true, "meeting_participant")},
        {"names merge only when exactly equal", AgentJSON::object({{"speaker", "remote.2"}}),
         speakers({{"remote.1", "Ann "}, {"remote.2", "Ann"}}),
         resolved("remote.2", "remote.2", "Ann", true, "meeting_participant")},
        {"a key of group 2 never merges", AgentJSON::object({{"speaker", "remote.2"}}),
         speakers({{"me", "Ann"}, {"remote.2", "Ann"}}),
         resolved("remote.2", "remote.2", "Ann", true, "meeting_participant")},
        {"the directory names the microphone", AgentJSON::object({{"speaker", "me"}}),
         speakers({{"me", "Ann"}}), resolved("me", "me", "Ann", true, "local_participant")},
        {"a name of spaces is no name", AgentJSON::object({{"speaker", "remote.1"}}),
         speakers({{"remote.1", "   "}}),
         resolved("remote.1", "remote.1", "Участник 1", false, "meeting_participant")},
        {"no-break space and tab are blank", AgentJSON::object({{"speaker", "remote.1"}}),
         speakers({{"remote.1", "\u00a0\t\u3000"}}),
         resolved("remote.1", "remote.1", "Участник 1", false, "meeting_participant")},
        {"a named key is kept as stored", AgentJSON::object({{"speaker", "remote.1"}}),
         speakers({{"remote.1", " Ann\n"}}),
         resolved("remote.1", "remote.1", " Ann\n", true, "meeting_participant")},
        {"blank names do not merge", AgentJSON::object({{"speaker", "remote.5"}}),
         speakers({{"remote.5", "   "}, {"remote.2", "   "}, {"remote.9", "\t"}}),
         resolved("remote.5", "remote.5", "Участник 5", false, "meeting_participant")},
        {"a blank name above a blank name of lower rank", AgentJSON::object({{"speaker", "manual.1"}}),
         speakers({{"manual.1", "\u00a0"}, {"remote.1", "\u00a0"}}),
         resolved("manual.1", "manual.1", "Добавленный участник 1", false, "meeting_participant")},
        {"a blank name beside a real one", AgentJSON::object({{"speaker", "remote.3"}}),
         speakers({{"remote.3", " "}, {"remote.1", "Ann"}}),
         resolved("remote.3", "remote.3", "Участник 3", false, "meeting_participant")},
        {"an empty name does not merge", AgentJSON::object({{"speaker", "remote.5"}}),
         speakers({{"remote.5", ""}, {"remote.2", ""}}),
         resolved("remote.5", "remote.5", "Участник 5", false, "meeting_participant")},
        {"a name that is not a string", AgentJSON::object({{"speaker", "remote.5"}}),
         speakers({{"remote.5", 7}}),
         resolved("remote.5", "remote.5", "Участник 5", false, "meeting_participant")},
        {"speakers that is not an object", AgentJSON::object({{"speaker", "remote.5"}}),
         AgentJSON::object({{"speakers", AgentJSON::array({"remote.5"})}}),
         resolved("remote.5", "remote.5", "Участник 5", false, "meeting_participant")},
        {"several voices", AgentJSON::object({{"speaker", "group"}}), none,
         resolved("group", "group", "Несколько голосов", false, "collective")},
        {"no speaker on another lane", AgentJSON::object({{"lane", "mic"}}), none,
         AgentJSON::object({{"lane", "mic"},
                            {"speaker", "others"},
                            {"participant_id", "others"},
                            {"speaker_name", "Другие участники"},
                            {"speaker_named", false},
                            {"speaker_identity", "collective"}})},
        {"a speaker that is not a string", AgentJSON::object({{"speaker", 3}, {"lane", "me"}}), none,
         AgentJSON::object({{"lane", "me"},
                            {"speaker", "me"},
                            {"participant_id", "me"},
                            {"speaker_name", "Я"},
                            {"speaker_named", false},
                            {"speaker_identity", "local_participant"}})},
        {"a gap", AgentJSON::object({{"speaker", "remote.1"}, {"isGap", true}}),
         speakers({{"remote.1", "Ann"}}),
         AgentJSON::object({{"isGap", true},
                            {"speaker", "remote.1"},
                            {"participant_id", nullptr},
                            {"speaker_name", nullptr},
                            {"speaker_named", false},
                            {"speaker_identity", "gap"}})},
        {"isGap that is not a bool", AgentJSON::object({{"speaker", "me"}, {"isGap", "true"}}), none,
         AgentJSON::object({{"isGap", "true"},
                            {"speaker", "me"},
                            {"participant_id", "me"},
                            {"speaker_name", "Я"},
                            {"speaker_named", false},
                            {"speaker_identity", "local_participant"}})},
        {"not an object", AgentJSON("remote.1"), speakers({{"remote.1", "Ann"}}),
         resolved("others", "others", "Другие участники", false, "collective")},
        {"empty pieces are dropped", AgentJSON::object({{"speaker", ".remote..3."}}), none,
         resolved(".remote..3.", ".remote..3.", "Участник 3", false, "meeting_participant")},
        {"a plus sign", AgentJSON::object({{"speaker", "remote.+03"}}), none,
         resolved("remote.+03", "remote.+03", "Участник 3", false, "meeting_participant")},
        {"a minus sign", AgentJSON::object({{"speaker", "manual.-9223372036854775808"}}), none,
         resolved("manual.-9223372036854775808", "manual.-9223372036854775808",
                  "Добавленный участник -9223372036854775808", false, "meeting_participant")},
        {"beyond 64 bits", AgentJSON::object({{"speaker", "remote.9223372036854775808"}}), none,
         resolved("remote.9223372036854775808", "remote.9223372036854775808", "Другие участники", false,
                  "meeting_participant")},
        {"two signs", AgentJSON::object({{"speaker", "remote.+-1"}}), none,
         resolved("remote.+-1", "remote.+-1", "Другие участники", false, "meeting_participant")},
        {"three pieces", AgentJSON::object({{"speaker", "remote.1.2"}}), none,
         resolved("remote.1.2", "remote.1.2", "Другие участники", false, "meeting_participant")},
        {"another prefix", AgentJSON::object({{"speaker", "phone.1"}}), none,
         resolved("phone.1", "phone.1", "Другие участники", false, "meeting_participant")},
        {"an empty key", AgentJSON::object({{"speaker", ""}}), none,
         resolved("", "", "Другие участники", false, "meeting_participant")},
    };
}

// The one-off call, the prepared directory and the Speaker object must agree, so a new rule needs
// just one row in cases() to be checked in all of them.
TEST(AgentParticipantsTest, ResolvesEachCaseTheSameInEveryForm) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(P::resolve(c.segment, c.directory), c.expected);
        const P::Directory prepared(c.directory);
        EXPECT_EQ(P::resolve(c.segment, prepared), c.expected);
        // The copy makes a temporary that the call may consume, while c.segment stays whole for
        // the Speaker check that follows.
        EXPECT_EQ(P::resolve(AgentJSON(c.segment), prepared), c.expected);

        const P::Speaker speaker = prepared.resolve(c.segment);
        // Refers into c.expected, which lives as long as this pass of the loop. The dereference
        // needs every expected value in the table to be an object.
        const JSONObject& expected = *c.expected.object();
        EXPECT_EQ(speaker.key(), *expected.find("speaker")->string());
        EXPECT_EQ(speaker.named(), expected.find("speaker_named")->boolean());
        EXPECT_EQ(P::identityText(speaker.identity()), *expected.find("speaker_identity")->string());
        // A gap has null for participant_id and speaker_name, so there is no string to
        // dereference. Its key, its named flag and its identity are still checked above.
        if (!speaker.gap()) {
            EXPECT_EQ(speaker.participantId(), *expected.find("participant_id")->string());
            EXPECT_EQ(speaker.name(), *expected.find("speaker_name")->string());
        }
    }
}

// All three keys have the rank {0, 1}: speaker and remote share group 0, and "+1" reads as 1. The
// test leaves open which key wins the tie and only demands that each of them resolves to the same
// one. If the choice depended on the key asked for, one person would be split into several
// participants.
TEST(AgentParticipantsTest, EqualRanksPickOneKeyForBoth) {
    const AgentJSON directory = speakers({{"speaker.1", "Ann"}, {"remote.1", "Ann"}, {"remote.+1", "Ann"}});
    const P::Directory prepared(directory);
    // Copied into a string at once, because the segment and the Speaker are temporaries that end
    // with this statement.
    const std::string pid(prepared.resolve(AgentJSON::object({{"speaker", "speaker.1"}})).participantId());
    for (const char* key : {"remote.1", "remote.+1"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(prepared.resolve(AgentJSON::object({{"speaker", key}})).participantId(), pid);
    }
}

// Group 0 is remote and speaker, group 1 is manual, and group 2 takes the rest; a lower rank wins
// when names merge. The extra parentheses keep the comma inside the braces from splitting the
// macro's arguments.
TEST(AgentParticipantsTest, RanksOrderGroupThenNumber) {
    EXPECT_EQ(P::rank("remote.3"), (P::Rank{0, 3}));
    EXPECT_EQ(P::rank("speaker.-2"), (P::Rank{0, -2}));
    EXPECT_EQ(P::rank("manual.1"), (P::Rank{1, 1}));
    // An unknown prefix still keeps its number, but group 2 shuts the key out of merging whatever
    // that number is.
    EXPECT_EQ(P::rank("other.5"), (P::Rank{2, 5}));
    EXPECT_EQ(P::rank("me"), (P::Rank{2, 0}));
    // The whole piece has to be a number. "3x" is not read as 3, and the key falls to group 2 in
    // spite of its remote prefix.
    EXPECT_EQ(P::rank("remote.3x"), (P::Rank{2, 0}));
    // The empty piece after the dot is dropped, which leaves a single piece and no number, as with
    // "me".
    EXPECT_EQ(P::rank("remote."), (P::Rank{2, 0}));
    EXPECT_LT(P::rank("remote.9"), P::rank("remote.10"));
    // The group outweighs the number: {0, 99} comes before {1, 1}.
    EXPECT_LT(P::rank("remote.99"), P::rank("manual.1"));
}

// Six rows give three participants. The gap has a null id and adds nobody, the fourth row repeats
// remote.1, and the plain string has no id at all. The order is that of first appearance.
TEST(AgentParticipantsTest, ListsDistinctParticipantsInFirstOrder) {
    const AgentJSON directory = speakers({{"remote.1", "Ann"}});
    std::vector<AgentJSON> rows;
    for (const AgentJSON& segment :
         {AgentJSON::object({{"speaker", "remote.1"}}),
          AgentJSON::object({{"speaker", "remote.1"}, {"isGap", true}}),
          AgentJSON::object({{"speaker", "remote.2"}}), AgentJSON::object({{"speaker", "remote.1"}})})
        rows.push_back(P::resolve(segment, directory));
    rows.push_back(AgentJSON("not a row"));
    // An id alone is enough to be listed; the absent name, named flag and identity come out as
    // null instead of the row being dropped.
    rows.push_back(AgentJSON::object({{"participant_id", "bare"}}));

    EXPECT_EQ(
        P::list(rows),
        AgentJSON::array({
            AgentJSON::object({{"participant_id", "remote.1"},
                               {"name", "Ann"},
                               {"named", true},
                               {"identity", "meeting_participant"}}),
            AgentJSON::object({{"participant_id", "remote.2"},
                               {"name", "Участник 2"},
                               {"named", false},
                               {"identity", "meeting_participant"}}),
            AgentJSON::object(
                {{"participant_id", "bare"}, {"name", nullptr}, {"named", nullptr}, {"identity", nullptr}}),
        }));
    // No rows give an empty array, not null.
    EXPECT_EQ(P::list({}), AgentJSON(JSONArray()));
}

// Follows blank names through both steps, resolve and then list. remote.5 and remote.2 store the
// same three spaces; if those merged, both rows would carry the id remote.2 and the list would be
// one participant short. Each voice has to keep its own id and its own numbered label.
TEST(AgentParticipantsTest, VoicesLeftUnnamedStayApart) {
    const P::Directory directory(speakers({{"remote.5", "   "}, {"remote.2", "   "}, {"remote.9", "\t"}}));
    std::vector<AgentJSON> rows;
    for (const char* key : {"remote.5", "remote.2", "remote.9"})
        rows.push_back(P::resolve(AgentJSON::object({{"speaker", key}}), directory));
    const AgentJSON participants = P::list(rows);
    // Gathering the names into one array checks their number and order in a single comparison: 5,
    // 2, 9 as the rows came, not sorted by rank.
    JSONArray names;
    for (const AgentJSON& participant : *participants.array()) names.push_back(participant["name"]);
    EXPECT_EQ(AgentJSON(std::move(names)), AgentJSON::array({"Участник 5", "Участник 2", "Участник 9"}));
}

}  // namespace
}  // namespace qivo
