// A thread keeps exchanging a library document, or a folder on its way, with a link of the same name
// that leads out of the library, while the document is read over and over: every read shows the real
// document or fails, never the file outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>

#include "fixtures/ExpectFailure.h"
#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "fixtures/TempDir.h"
#include "library/LocalLibrary.h"
#include "library/TranscriptReader.h"
#include "live/LiveJournalReader.h"
#include "platform/Files.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::LibraryBuilder;
using test::TempDir;

const std::string idA = test::meetingA;
constexpr int calls = 1000;

std::string summary(std::string_view text) {
    return R"({"schemaVersion":1,"generations":[{"id":"g","editedText":")" + std::string(text) + R"("}]})";
}
std::string transcript(std::string_view text) {
    return R"({"schemaVersion":1,"segments":[{"text":")" + std::string(text) + R"(","startTime":0}]})";
}
std::string speakers(std::string_view name) {
    return R"({"speakers":{"S1":{"name":")" + std::string(name) + R"("}}})";
}
std::string journal(std::string_view text) {
    return R"({"text":")" + std::string(text) + R"(","startTime":0,"endTime":1})" + "\n";
}
std::string tasks(std::string_view title) {
    return R"({"schemaVersion":1,"projects":[],"tasks":[{"title":")" + std::string(title) + R"("}]})";
}

// Exchanges item with a link to target, atomically (RENAME_EXCHANGE), as often as it can.
class Swapper {
  public:
    Swapper(fs::path item, const fs::path& target) : item_(std::move(item)), link_(item_.native() + ".swap") {
        fs::create_symlink(target, link_);
    }
    ~Swapper() { stop(); }

    // One exchange; false when the system refused it.
    bool exchange() const {
        return ::renameat2(AT_FDCWD, item_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0;
    }
    // Keeps exchanging on a thread until stopped; returns once the first exchange is made.
    void start() {
        thread_ = std::thread([this] {
            while (!stopping_.load()) {
                if (exchange()) swaps_.fetch_add(1);
            }
        });
        while (swaps_.load() == 0) std::this_thread::yield();
    }
    std::size_t stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
        return swaps_.load();
    }

  private:
    fs::path item_;
    fs::path link_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> swaps_{0};
};

// One kind of document: how to lay it out (inside and outside the library), what to swap, how to
// read it as text.
struct Kind {
    const char* name;
    // Lays out the real document (marked INSIDE) and a copy marked OUTSIDE under outside; returns the
    // item to swap and the outside item its link leads to.
    std::function<std::pair<fs::path, fs::path>(LibraryBuilder&, const TempDir& outside)> layOut;
    // What a read shows, as text; throws when the read is refused.
    std::function<std::string(const LocalLibrary&)> read;
};

AgentJSON meetingA(const LocalLibrary& library) {
    return library.meeting(idA);
}

const Kind kinds[] = {
    {"SummarySidecar",
     [](LibraryBuilder& b, const TempDir& outside) {
         b.addMeeting({.id = idA, .project = "p"});
         outside.write("recording.summary.json", summary("OUTSIDE"));
         return std::pair(b.sidecar(idA, "summary.json", summary("INSIDE")),
                          outside.path() / "recording.summary.json");
     },
     [](const LocalLibrary& library) { return library.summaries(meetingA(library)).text(); }},
    {"RecordingFolder",
     [](LibraryBuilder& b, const TempDir& outside) {
         b.addMeeting({.id = idA, .project = "p"});
         outside.write("recording.summary.json", summary("OUTSIDE"));
         b.sidecar(idA, "summary.json", summary("INSIDE"));
         return std::pair(b.recordings() / "p", outside.path());
     },
     [](const LocalLibrary& library) { return library.summaries(meetingA(library)).text(); }},
    {"StoredTranscript",
     [](LibraryBuilder& b, const TempDir& outside) {
         b.addMeeting({.id = idA});
         outside.write("transcript-1.json", transcript("OUTSIDE"));
         return std::pair(b.storeTranscript(idA, 1, transcript("INSIDE"), "transcript-1.json"),
                          outside.path() / "transcript-1.json");
     },
     [](const LocalLibrary& library) { return library.transcript(meetingA(library)).text(); }},
    {"StoredTranscriptForSearch",
     [](LibraryBuilder& b, const TempDir& outside) {
         b.addMeeting({.id = idA});
         outside.write("transcript-1.json", transcript("OUTSIDE"));
         return std::pair(b.storeTranscript(idA, 1, transcript("INSIDE"), "transcript-1.json"),
                          outside.path() / "transcript-1.json");
     },
     [](const LocalLibrary& library) {
         TranscriptReader reader(library);
         return std::string(reader.read(meetingA(library)).bytes());
     }},
    {"StoreFolder",
     [](LibraryBuilder& b, const TempDir& outside) {
         b.addMeeting({.id = idA});
         outside.write("transcript-1.json", transcript("OUTSIDE"));
         return std::pair(b.storeTranscript(idA, 1, transcript("INSIDE"), "transcript-1.json").parent_path(),
                          outside.path());
     },
     [](const LocalLibrary& library) { return library.transcript(meetingA(library)).text(); }},
    {"SpeakersSidecar",
     [](LibraryBuilder& b, const TempDir& outside) {
         b.addMeeting({.id = idA, .project = "p"});
         outside.write("recording.speakers.json", speakers("OUTSIDE"));
         return std::pair(b.sidecar(idA, "speakers.json", speakers("INSIDE")),
                          outside.path() / "recording.speakers.json");
     },
     // Null when there is none or it can not be read.
     [](const LocalLibrary& library) {
         AgentJSON directory = library.speakerDirectory(meetingA(library));
         if (directory.isNull()) throw std::runtime_error("no directory");
         return directory.text();
     }},
    {"LiveJournal",
     [](LibraryBuilder& b, const TempDir& outside) {
         b.addMeeting({.id = idA, .project = "p"});
         outside.write("recording.transcript.jsonl", journal("OUTSIDE"));
         return std::pair(b.sidecar(idA, "transcript.jsonl", journal("INSIDE")),
                          outside.path() / "recording.transcript.jsonl");
     },
     [](const LocalLibrary& library) {
         return LiveJournalReader(library).read(AgentJSON::object({{"session_id", idA}}), true).text();
     }},
    {"TasksDocument",
     [](LibraryBuilder& b, const TempDir& outside) {
         outside.write("tasks.json", tasks("OUTSIDE"));
         return std::pair(b.supportFile("tasks.json", tasks("INSIDE")), outside.path() / "tasks.json");
     },
     [](const LocalLibrary& library) { return library.taskDocumentBytes().value_or(""); }},
};

// Whether a read showed the document inside (1), the one outside (2), or nothing (0).
int shown(const Kind& kind, const LocalLibrary& library) {
    std::string text;
    try {
        text = kind.read(library);
    } catch (const std::exception&) {
        return 0;
    }
    if (text.find("OUTSIDE") != std::string::npos) return 2;
    return text.find("INSIDE") != std::string::npos ? 1 : 0;
}

class ConfinementRace : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {
  protected:
    void SetUp() override { platform::forceBeneathWalk(std::get<1>(GetParam())); }
    void TearDown() override { platform::forceBeneathWalk(false); }
};

TEST_P(ConfinementRace, NeverShowsTheFileOutside) {
    const Kind& kind = kinds[std::get<0>(GetParam())];
    TempDir outside;
    LibraryBuilder builder;
    const auto [item, target] = kind.layOut(builder, outside);
    const LocalLibrary library = builder.library();

    ASSERT_EQ(shown(kind, library), 1);
    Swapper swapper(item, target);
    // The link alone, without a race, is refused.
    ASSERT_TRUE(swapper.exchange());
    EXPECT_EQ(shown(kind, library), 0);
    ASSERT_TRUE(swapper.exchange());

    swapper.start();
    int leaks = 0;
    for (int i = 0; i < calls; ++i) leaks += shown(kind, library) == 2;
    EXPECT_GT(swapper.stop(), 0u);
    EXPECT_EQ(leaks, 0);
}

INSTANTIATE_TEST_SUITE_P(Documents, ConfinementRace,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kinds)),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<ConfinementRace::ParamType>& info) {
                             return std::string(kinds[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "Walk" : "Kernel");
                         });

// Without a race the open answers as the path rules do: links that end inside are followed however
// they get there, and a refusal is told as the rules tell it.
class DocumentLinks : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { platform::forceBeneathWalk(GetParam()); }
    void TearDown() override { platform::forceBeneathWalk(false); }
};

TEST_P(DocumentLinks, AnswerAsThePathRulesSay) {
    struct Case {
        const char* description;
        // Puts something in the sidecar's place, given the recording folder and a folder outside.
        std::function<void(const fs::path& folder, const fs::path& outside)> place;
        std::optional<std::string> text;  // the summary shown, or none for the failure below
        const char* code;
        const char* message;
    };
    const char* escaped = "Artifact escaped its base";
    const char* unreadable = "Cannot read recording.summary.json";
    const auto linkTo = [](fs::path target) {
        return [target](const fs::path& folder, const fs::path&) {
            fs::create_symlink(target, folder / "recording.summary.json");
        };
    };
    const Case cases[] = {
        {"relative link inside", linkTo("real.json"), "REAL", "", ""},
        {"relative link through a subfolder and back", linkTo("sub/../real.json"), "REAL", "", ""},
        {"absolute link inside",
         [](const fs::path& folder, const fs::path&) {
             fs::create_symlink(folder / "real.json", folder / "recording.summary.json");
         },
         "REAL", "", ""},
        {"absolute link through a link to the folder",
         [](const fs::path& folder, const fs::path& outside) {
             fs::create_directory_symlink(folder, outside / "alias");
             fs::create_symlink(outside / "alias/real.json", folder / "recording.summary.json");
         },
         "REAL", "", ""},
        {"link out of the folder",
         [](const fs::path& folder, const fs::path& outside) {
             fs::create_symlink(outside / "secret.json", folder / "recording.summary.json");
         },
         std::nullopt, "invalid_path", escaped},
        {"relative link out", linkTo("../other/real.json"), std::nullopt, "invalid_path", escaped},
        {"link to the folder itself", linkTo("."), std::nullopt, "invalid_path", escaped},
        {"dangling link", linkTo("nothing.json"), std::nullopt, "invalid_path", escaped},
        {"link loop", linkTo("recording.summary.json"), std::nullopt, "invalid_path", escaped},
        {"missing", [](const fs::path&, const fs::path&) {}, std::nullopt, "unavailable", unreadable},
        {"a folder in its place",
         [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder / "recording.summary.json");
         },
         std::nullopt, "unavailable", unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        TempDir outside;
        outside.write("secret.json", summary("OUTSIDE"));
        LibraryBuilder builder;
        builder.addMeeting({.id = idA, .project = "p"});
        const fs::path folder = builder.recordingFile("p/real.json", summary("REAL")).parent_path();
        builder.recordingFile("other/real.json", summary("OTHER"));
        fs::create_directory(folder / "sub");
        c.place(folder, outside.path());
        const LocalLibrary library = builder.library();
        if (c.text) {
            const AgentJSON generations = library.summaries(meetingA(library));
            ASSERT_EQ(generations.array()->size(), 1u);
            EXPECT_EQ(LocalLibrary::summaryText(generations.array()->front()), *c.text);
        } else {
            test::expectFailure([&] { library.summaries(meetingA(library)); }, c.code, c.message);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, DocumentLinks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Walk" : "Kernel";
                         });

}  // namespace
}  // namespace qivo
