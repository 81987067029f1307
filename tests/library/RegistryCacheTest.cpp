// Work on the registry is reused only for the very bytes it was made from.
#include "library/RegistryCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ExpectFailure.h"
#include "fixtures/LibraryBuilder.h"
#include "platform/Files.h"

namespace qivo {
namespace {

using test::LibraryBuilder;

// Snapshots are compared by pointer here: an equal pointer means the earlier work was reused, a
// different one that the registry was parsed again. The test holds each snapshot it compares with,
// so its address can not be taken by a new one.
TEST(RegistryCache, ReusesOnlyIdenticalBytes) {
    LibraryBuilder builder;
    builder.addMeeting({.id = "00000001-0000-4000-8000-000000000001", .title = "Alpha"});
    builder.addMeeting({.id = "00000002-0000-4000-8000-000000000002", .title = "Beta"});
    const LocalLibrary library = builder.library();
    // Copied before the first read, so the equality below shows one cache in common and not a
    // snapshot that was copied along.
    const LocalLibrary copy = library;

    const auto first = library.registry();
    EXPECT_EQ(copy.registry(), first) << "copies share the cache";
    int made = 0;
    // Counts its own runs, which tells a value that was found from one that was made again.
    const auto count = [&made](const std::vector<AgentJSON>& meetings) {
        ++made;
        return meetings.size();
    };
    EXPECT_EQ(*first->derived<std::size_t>("count", count), 2u);
    EXPECT_EQ(*library.registry()->derived<std::size_t>("count", count), 2u);
    EXPECT_EQ(made, 1);
    // The key is taken already, but for another type, so the value is made anew as an int instead
    // of reading the stored size as one.
    EXPECT_EQ(*first->derived<int>("count", [](const auto&) { return 7; }), 7) << "a key names one type";

    // One byte: "Alpha" becomes "Alphb".
    std::string bytes = platform::readFile(builder.registryPath(), 1 << 20);
    // The offset 4 is the last letter of the five in "Alpha". The text keeps its length, so a
    // check of the file size alone would miss the change.
    bytes[bytes.find("Alpha") + 4] = 'b';
    builder.supportFile("library.json", bytes);
    const auto changed = library.registry();
    EXPECT_NE(changed, first);
    EXPECT_EQ(library.meeting("00000001-0000-4000-8000-000000000001")["title"], AgentJSON("Alphb"));
    EXPECT_EQ(*first->meetings()[0]["title"].string(), "Alpha") << "a snapshot in use stays as it was";

    // The same bytes under the other file name are another registry file.
    builder.registryFile(LibraryBuilder::Registry::metadata);
    // The switch must also take library.json away, because that file wins whenever both exist.
    EXPECT_NE(library.registry(), changed);

    // A failure is never kept.
    builder.supportFile("metadata.json", "{\"version\": 5, \"recordings\": []}");
    // This text is valid JSON with a wrong version, while the next one does not parse. The two
    // errors differ, so the second can not be an answer left over from the first.
    test::expectFailure([&] { library.meetings(); }, "unsupported_format", "Unsupported recordings registry");
    builder.supportFile("metadata.json", "{");
    test::expectFailure([&] { library.meetings(); }, "unavailable", "Cannot read metadata.json");
}

// Four threads read while the file is replaced under them. They accept either title but no
// failure: an exception leaving a thread function ends the whole program.
TEST(RegistryCache, ReadersRacingAChangingRegistrySeeOneTextOrTheOther) {
    LibraryBuilder builder;
    builder.addMeeting({.id = "00000001-0000-4000-8000-000000000001", .title = "Alpha"});
    const LocalLibrary library = builder.library();
    const std::string first = platform::readFile(builder.registryPath(), 1 << 20);
    std::string second = first;
    // Same length as the first text, so only the content tells the two apart.
    second[second.find("Alpha") + 4] = 'b';

    std::atomic<bool> done = false;
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                // Must be held for the rest of the pass, because title refers into this snapshot
                // and the cache may move on to another one at any moment.
                const auto snapshot = library.registry();
                const std::string& title = *snapshot->meetings().at(0)["title"].string();
                // In a thread function a failed assertion returns from the lambda only; that
                // reader stops, and the others go on until done is set.
                ASSERT_TRUE(title == "Alpha" || title == "Alphb") << title;
                const auto upper = snapshot->derived<std::string>("upper", [](const auto& meetings) {
                    return LocalLibrary::upperCased(*meetings[0]["title"].string());
                });
                // Fails if a value derived from one text could be returned for a snapshot of the
                // other.
                ASSERT_EQ(*upper, LocalLibrary::upperCased(title))
                    << "derived from the snapshot's own meetings";
            }
        });
    }
    // The last pass has i = 39, which is odd, so the file ends with the first text. The check
    // after the joins relies on that.
    for (int i = 0; i < 40; ++i) platform::replaceFile(builder.registryPath(), i % 2 == 0 ? second : first);
    // Has to come before the joins, since the readers loop until they see it.
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(library.meeting("00000001-0000-4000-8000-000000000001")["title"], AgentJSON("Alpha"));
}

// Eight threads ask 100 times each for one of four keys, 800 calls in all, so the count of values
// made shows how far they are shared.
TEST(RegistryCache, DerivedValuesAreBoundedAndSharedAcrossThreads) {
    const RegistrySnapshot snapshot({}, {}, {AgentJSON(1), AgentJSON(2)});
    std::atomic<int> made = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                const auto value =
                    snapshot.derived<int>("k" + std::to_string(i % 4), [&](const auto& meetings) {
                        ++made;
                        return static_cast<int>(meetings.size());
                    });
                ASSERT_EQ(*value, 2);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Each of the four keys is made at least once. Threads that miss a key at the same moment may
    // each make it, so the upper bound is 4 * 8 = 32 and not 4.
    EXPECT_GE(made.load(), 4);
    EXPECT_LE(made.load(), 4 * 8) << "each key made at most once per thread that raced for it";

    made = 0;
    // Runs one time more than the limit, so that the new keys alone overfill the store and n0 has
    // to go.
    for (std::size_t i = 0; i <= RegistrySnapshot::maxDerived; ++i) {
        snapshot.derived<int>("n" + std::to_string(i), [&](const auto&) { return ++made; });
    }
    // The number depends on the limit: the loop makes maxDerived + 1 values, and 10 is the next
    // count only if that was 9, so maxDerived is 8. Had n0 been kept, the answer would be its old
    // value 1.
    EXPECT_EQ(*snapshot.derived<int>("n0", [&](const auto&) { return ++made; }), 10)
        << "the oldest went first";
}

// A value made to be handed on reaches the snapshot made next after its own, once, and no further;
// other values stay with their snapshot.
TEST(RegistryCache, HandedOnValuesReachTheNextSnapshotOnly) {
    RegistrySnapshot first({}, {}, {AgentJSON(1)});
    // The maker is given the value made under this key for the snapshot before, or null when there
    // is none, as for this first snapshot.
    first.handedOn<int>("listing", [](const int* was) { return was == nullptr ? 1 : -1; });
    first.derived<int>("local", [](const auto&) { return 5; });

    RegistrySnapshot second({}, {}, {AgentJSON(2)});
    // Must come before the values are asked for; what second makes is then built on what first
    // made.
    second.inherit(first);
    std::vector<int> given;
    // Notes what it was given, with 0 for null, so the order and the number of runs can be checked
    // at the end.
    const auto make = [&given](const int* was) {
        given.push_back(was != nullptr ? *was : 0);
        return was != nullptr ? *was + 1 : 100;
    };
    EXPECT_EQ(*second.handedOn<int>("listing", make), 2) << "made from the value before";
    EXPECT_EQ(*second.handedOn<int>("listing", make), 2) << "then found, not made again";
    EXPECT_EQ(*second.handedOn<int>("local", make), 100) << "a value not handed on is not inherited";
    EXPECT_EQ(*second.handedOn<long>("listing", [](const long* was) { return was == nullptr ? 7L : 0L; }), 7)
        << "a key names one type";
    // Five requests but two runs of make: 1 for the inherited listing and 0 for local. The
    // repeated request found its value, and the one for long used a maker of its own.
    EXPECT_EQ(given, (std::vector<int>{1, 0}));

    // A snapshot that made nothing of its own hands nothing on, not even what it inherited.
    RegistrySnapshot third({}, {}, {});
    third.inherit(first);
    RegistrySnapshot fourth({}, {}, {});
    fourth.inherit(third);
    // Had the listing passed through third, the maker would have been given 1 and returned 2.
    EXPECT_EQ(*fourth.handedOn<int>("listing", make), 100);
}

// Above the budget nothing is kept between calls, but a snapshot that a call still holds is found
// again for the same bytes, so one call parses a registry once whatever its size.
TEST(RegistryCache, ASnapshotHeldIsReusedWhateverItsSize) {
    // With a budget of zero no snapshot fits, so whatever is found again is found because the test
    // still holds it.
    RegistryCache cache(0);
    int built = 0;
    const RegistryCache::Build build = [&built](const std::filesystem::path& file, std::string bytes,
                                                const RegistrySnapshot*) {
        ++built;
        // Must be made before the next line moves bytes away.
        std::vector<AgentJSON> meetings{AgentJSON(bytes)};
        return std::make_shared<const RegistrySnapshot>(file, std::move(bytes), std::move(meetings));
    };
    std::shared_ptr<const RegistrySnapshot> held = cache.snapshot("/r/library.json", "one", build);
    EXPECT_GT(held->footprint(), 0u);
    EXPECT_EQ(cache.snapshot("/r/library.json", "one", build), held);
    EXPECT_EQ(built, 1);
    EXPECT_NE(cache.snapshot("/r/metadata.json", "one", build), held) << "another file";
    EXPECT_EQ(built, 2);
    // Gives up the last reference the test has to this snapshot. The cache does not keep it alive,
    // so the same file and bytes are built again.
    held.reset();
    cache.snapshot("/r/library.json", "one", build);
    EXPECT_EQ(built, 3) << "let go of and over the budget: parsed again";

    RegistryCache roomy(std::size_t{1} << 20);
    // The result is dropped at once, so the second call can find it only if the cache itself kept
    // it.
    roomy.snapshot("/r/library.json", "one", build);
    roomy.snapshot("/r/library.json", "one", build);
    EXPECT_EQ(built, 4) << "within the budget it is kept between calls";
}

TEST(RegistryCache, FootprintCountsWhatAValueHolds) {
    const std::string text(1000, 'x');
    // The text stands in three places, one of them directly and two inside a nested array, and
    // each counts in full: at least 3000 bytes. The keys and the structure around them may add
    // less than 1024.
    const AgentJSON value = AgentJSON::object({{"a", text}, {"b", AgentJSON::array({text, text})}});
    EXPECT_GE(footprintOf(value), 3 * text.size());
    EXPECT_LT(footprintOf(value), 3 * text.size() + 1024);
}

}  // namespace
}  // namespace qivo
