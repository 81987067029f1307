/*
 * Checks, inside the test process, how a list of arguments becomes a StartupSettings value or an
 * AgentFailure. Accepted command lines go through parse, and many tests compare the whole result
 * with defaults() plus the expected changes, so a setting altered by accident shows up too.
 * Rejected ones call the parser directly and compare code and message. The cases together fix an
 * order: arguments are read from left to right up to the first failure or --help, and only after
 * the last one are the HTTP options checked against each other and the token file derived.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/QivoMCP.h"
#include "json/AgentFailure.h"

namespace qivo {
namespace {

using Arguments = std::vector<std::string>;

// The home folder is handed to the parser as a value, so the results do not depend on who runs the
// tests. The path in defaults() repeats this prefix and has to change with it.
const std::filesystem::path home = "/home/ada";
const std::string httpModeMessage =
    "HTTP mode requires --launchd-socket and --http-token-file without --check";
const std::string idleMessage = "Idle timeout must be between 1 and 86400 seconds";

// For command lines that should be accepted and are not a help request. A failure thrown by the
// parser is not caught here, so it fails the calling test.
StartupSettings parse(const Arguments& arguments) {
    CommandLine commandLine = QivoMCP::parseCommandLine(arguments, home);
    EXPECT_FALSE(commandLine.help);
    return commandLine.settings;
}

// Only the support folder depends on the home folder. The other fields keep the initial values
// that StartupSettings gives them, which makes this the baseline for whole-value comparisons.
StartupSettings defaults() {
    StartupSettings settings;
    settings.appSupport = "/home/ada/Library/Application Support/Qivo Recorder";
    return settings;
}

TEST(CommandLine, NoArgumentsGiveTheDefaults) {
    EXPECT_EQ(parse({}), defaults());
}

// The text has no newline after its fourth line. The three escaped bytes are the UTF-8 form of the
// arrow in the third line.
TEST(CommandLine, UsageTextIsTheFourPublishedLines) {
    EXPECT_STREQ(
        QivoMCP::usageText,
        "qivo-mcp [--app-support PATH] [--recordings-root PATH] [--meeting-project UUID] "
        "[--task-project UUID] [--read-only] [--check]\n"
        "qivo-mcp --launchd-socket NAME --http-token-file PATH [--http-idle-seconds SECONDS]\n"
        "Editing follows Qivo Settings \xE2\x86\x92 MCP. --read-only limits this connection to reading.\n"
        "Legacy --allow-task-writes and --allow-meeting-writes flags are still accepted.");
}

// Each row must fail with the code invalid_arguments, exactly this message and no details. The
// rows cover unknown options, malformed values, and combinations that are wrong only as a whole.
TEST(CommandLine, RejectedCommandLines) {
    struct Case {
        const char* description;
        Arguments arguments;
        std::string message;
    };
    // An option that takes no value is recognised first; anything else must be followed by a value
    // before its name is judged. So a lone --foo lacks a value, while in "--foo --help" the second
    // word is consumed as the value and --foo is then unknown. The idle value 4294967326 is 2^32 +
    // 30: cut to 32 bits it would become an acceptable 30, so the range check has to see the full
    // number. An identity without a socket still yields a token file, which is why it ends in the
    // HTTP mode message.
    const Case cases[] = {
        {"a lone unknown argument has no value", {"--foo"}, "Missing value for --foo"},
        {"a known option at the end has no value",
         {"--read-only", "--app-support"},
         "Missing value for --app-support"},
        {"an unknown option swallows --help as its value", {"--foo", "--help"}, "Unknown option: --foo"},
        {"an unknown option with a value", {"--foo", "x"}, "Unknown option: --foo"},
        {"a bare word needs a value too", {"extra", "x"}, "Unknown option: extra"},
        {"options are case-sensitive", {"--CHECK", "x"}, "Unknown option: --CHECK"},
        {"an empty argument is an option name", {"", "x"}, "Unknown option: "},
        {"the first failure wins", {"--task-project", "nope", "--foo", "x"}, "Project scope must use UUID"},
        {"a failure before --help stops at once", {"--http-idle-seconds", "0", "--help"}, idleMessage},
        {"identity with underscore", {"--http-token-identity", "desk_1"}, "Invalid HTTP token identity"},
        {"empty identity", {"--http-token-identity", ""}, "Invalid HTTP token identity"},
        {"identity with a slash", {"--http-token-identity", "../x"}, "Invalid HTTP token identity"},
        {"identity with a space", {"--http-token-identity", "desk 1"}, "Invalid HTTP token identity"},
        {"identity with a non-ASCII letter",
         {"--http-token-identity", "d\xC3\xA9sk"},
         "Invalid HTTP token identity"},
        {"idle zero", {"--http-idle-seconds", "0"}, idleMessage},
        {"idle above a day", {"--http-idle-seconds", "86401"}, idleMessage},
        {"idle negative", {"--http-idle-seconds", "-30"}, idleMessage},
        {"idle empty", {"--http-idle-seconds", ""}, idleMessage},
        {"idle sign only", {"--http-idle-seconds", "+"}, idleMessage},
        {"idle two signs", {"--http-idle-seconds", "+-5"}, idleMessage},
        {"idle with a space", {"--http-idle-seconds", " 30"}, idleMessage},
        {"idle with a trailing space", {"--http-idle-seconds", "30 "}, idleMessage},
        {"idle with a fraction", {"--http-idle-seconds", "30.0"}, idleMessage},
        {"idle in hexadecimal", {"--http-idle-seconds", "0x10"}, idleMessage},
        {"idle with a unit", {"--http-idle-seconds", "30s"}, idleMessage},
        {"idle wrapping to 30 in 32 bits", {"--http-idle-seconds", "4294967326"}, idleMessage},
        {"idle of forty digits",
         {"--http-idle-seconds", "1234567890123456789012345678901234567890"},
         idleMessage},
        {"meeting scope not a UUID", {"--meeting-project", "inbox"}, "Project scope must use UUID"},
        {"task scope without hyphens",
         {"--task-project", "0f8fad5bd9cb469fa16570867728950e"},
         "Project scope must use UUID"},
        {"task scope in braces",
         {"--task-project", "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
         "Project scope must use UUID"},
        {"socket without token file", {"--launchd-socket", "mcp"}, httpModeMessage},
        {"token file without socket", {"--http-token-file", "/tmp/t"}, httpModeMessage},
        {"identity alone derives a token file without socket",
         {"--http-token-identity", "desk"},
         httpModeMessage},
        {"check with full HTTP mode",
         {"--check", "--launchd-socket", "mcp", "--http-token-file", "/tmp/t"},
         httpModeMessage},
        {"check after the HTTP options",
         {"--launchd-socket", "mcp", "--http-token-file", "/tmp/t", "--check"},
         httpModeMessage},
        {"check with a socket only", {"--check", "--launchd-socket", "mcp"}, httpModeMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        try {
            QivoMCP::parseCommandLine(c.arguments, home);
            // Reached only if the parser returned normally. The failure is recorded without
            // leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const AgentFailure& failure) {
            EXPECT_EQ(failure.code(), "invalid_arguments");
            EXPECT_EQ(failure.message(), c.message);
            EXPECT_TRUE(failure.details().isNull());
        }
    }
}

// If reading went on after --help, the trailing --foo would lack its value and the idle time 0
// would be out of range. The parser is called directly because parse() expects help to be off.
TEST(CommandLine, HelpStopsReadingAtOnce) {
    const Arguments cases[] = {
        {"--help"},
        {"--read-only", "--help", "--foo"},
        {"--app-support", "/a", "--help", "--http-idle-seconds", "0"},
        // Completing the HTTP settings never runs, so an unfinished HTTP mode is no failure.
        {"--launchd-socket", "mcp", "--help"},
        {"--check", "--help", "--check"},
    };
    for (const Arguments& arguments : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        EXPECT_TRUE(QivoMCP::parseCommandLine(arguments, home).help);
    }
}

// Uses the value options together with --read-only and the legacy flags. --check is left out
// because HTTP mode refuses it. The explicit token file stays although an identity is given as
// well, the relative recordings path is kept as written, and both project UUIDs come out in upper
// case.
TEST(CommandLine, EveryOptionSetsItsSetting) {
    StartupSettings expected = defaults();
    expected.appSupport = "/srv/support";
    expected.recordingsRoot = "relative/recordings";
    expected.readOnly = true;
    expected.launchdSocket = "socket name";
    expected.tokenFile = "/run/token";
    expected.tokenIdentity = "desk-1.a";
    expected.idleSeconds = 45;
    expected.meetingProjects = {"0F8FAD5B-D9CB-469F-A165-70867728950E"};
    expected.taskProjects = {"7C9E6679-7425-40DE-944B-E07FC1F90AE7"};

    EXPECT_EQ(parse({"--app-support", "/srv/support", "--recordings-root", "relative/recordings",
                     "--read-only", "--allow-task-writes", "--allow-meeting-writes", "--launchd-socket",
                     "socket name", "--http-token-file", "/run/token", "--http-token-identity", "desk-1.a",
                     "--http-idle-seconds", "45", "--meeting-project", "0f8fad5b-d9cb-469f-a165-70867728950e",
                     "--task-project", "7C9E6679-7425-40de-944b-e07fc1f90ae7"}),
              expected);
}

// The flags also take no value: if the first one did, it would consume the second.
TEST(CommandLine, LegacyWriteFlagsChangeNothing) {
    EXPECT_EQ(parse({"--allow-task-writes", "--allow-meeting-writes"}), defaults());
}

// Repeating the flag is no error, and --check is acceptable as long as no HTTP option is present.
TEST(CommandLine, CheckAloneIsAccepted) {
    EXPECT_TRUE(parse({"--check", "--check"}).check);
}

// Whatever follows a value option belongs to it, even if it looks like an option. Here --check
// names a folder and the check setting stays off, as the comparison with defaults() proves. An
// empty socket name still counts as given, so together with the token file it satisfies HTTP mode.
TEST(CommandLine, ValuesAreTakenWithoutLookingAtThem) {
    StartupSettings expected = defaults();
    expected.appSupport = "--check";
    expected.recordingsRoot = "--help";
    expected.launchdSocket = "";
    expected.tokenFile = "--read-only";
    EXPECT_EQ(parse({"--app-support", "--check", "--recordings-root", "--help", "--launchd-socket", "",
                     "--http-token-file", "--read-only"}),
              expected);
}

// Scopes are converted to upper case before they enter the set, so the first and last task
// projects, which differ only in case, become one entry and two remain. Task and meeting scopes
// are kept apart, and the same UUID may appear in both.
TEST(CommandLine, ProjectScopesAccumulateInCanonicalForm) {
    const StartupSettings settings = parse({"--task-project", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                            "--meeting-project", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                            "--task-project", "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
                                            "--task-project", "0F8FAD5B-D9CB-469F-A165-70867728950E"});
    EXPECT_EQ(settings.taskProjects, (std::set<std::string>{"0F8FAD5B-D9CB-469F-A165-70867728950E",
                                                            "7C9E6679-7425-40DE-944B-E07FC1F90AE7"}));
    EXPECT_EQ(settings.meetingProjects, (std::set<std::string>{"7C9E6679-7425-40DE-944B-E07FC1F90AE7"}));
}

// Unlike project scopes, these options hold one value, and the last one wins. Both token files are
// explicit, so the identity "b" does not replace /t2.
TEST(CommandLine, LaterSingleValuedOptionsReplaceEarlierOnes) {
    const StartupSettings settings =
        parse({"--app-support",     "/first",  "--recordings-root",     "/r1", "--launchd-socket",    "one",
               "--http-token-file", "/t1",     "--http-token-identity", "a",   "--http-idle-seconds", "10",
               "--app-support",     "/second", "--recordings-root",     "/r2", "--launchd-socket",    "two",
               "--http-token-file", "/t2",     "--http-token-identity", "b",   "--http-idle-seconds", "20"});
    EXPECT_EQ(settings.appSupport, "/second");
    EXPECT_EQ(settings.recordingsRoot, std::filesystem::path("/r2"));
    EXPECT_EQ(settings.launchdSocket, "two");
    EXPECT_EQ(settings.tokenFile, std::filesystem::path("/t2"));
    EXPECT_EQ(settings.tokenIdentity, "b");
    EXPECT_EQ(settings.idleSeconds, 20);
}

// Both ends of the range are included. One plus sign and leading zeros are allowed, so the number
// of characters is no measure of size: "+086400" has seven but is still 86400.
TEST(CommandLine, IdleSecondsAcceptedValues) {
    const struct {
        const char* value;
        int seconds;
    } cases[] = {{"1", 1}, {"86400", 86400}, {"+30", 30}, {"0030", 30}, {"+086400", 86400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse({"--http-idle-seconds", c.value}).idleSeconds, c.seconds);
    }
}

// An idle time does not by itself ask for HTTP mode, whereas an identity alone is refused for want
// of a socket.
TEST(CommandLine, IdleSecondsWithoutHTTPModeHaveNoOtherEffect) {
    StartupSettings expected = defaults();
    expected.idleSeconds = 5;
    EXPECT_EQ(parse({"--http-idle-seconds", "5"}), expected);
}

// The derived path is the support folder followed by MCP/http and the identity with ".token"
// appended. It is built from the final values: "--http-token-identity ID" followed by
// "--app-support /tmp/x" gives /tmp/x/MCP/http/ID.token. An explicit token file takes precedence
// on either side of the identity.
TEST(CommandLine, TokenFileDerivedFromIdentity) {
    struct Case {
        const char* description;
        Arguments arguments;
        std::filesystem::path tokenFile;
    };
    const Case cases[] = {
        {"in the default application-support folder",
         {"--launchd-socket", "mcp", "--http-token-identity", "desk-1.a"},
         "/home/ada/Library/Application Support/Qivo Recorder/MCP/http/desk-1.a.token"},
        {"an --app-support after the identity counts",
         {"--launchd-socket", "NAME", "--http-token-identity", "ID", "--app-support", "/tmp/x"},
         "/tmp/x/MCP/http/ID.token"},
        {"an --app-support before the identity counts",
         {"--app-support", "/tmp/y/", "--http-token-identity", "ID", "--launchd-socket", "NAME"},
         "/tmp/y/MCP/http/ID.token"},
        {"the last identity counts",
         {"--http-token-identity", "old", "--launchd-socket", "NAME", "--http-token-identity", "new"},
         "/home/ada/Library/Application Support/Qivo Recorder/MCP/http/new.token"},
        {"an explicit token file wins over a later identity",
         {"--launchd-socket", "NAME", "--http-token-file", "/run/t", "--http-token-identity", "ID"},
         "/run/t"},
        {"an explicit token file wins over an earlier identity",
         {"--http-token-identity", "ID", "--launchd-socket", "NAME", "--http-token-file", "/run/t"},
         "/run/t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(parse(c.arguments).tokenFile, c.tokenFile);
    }
}

// Dots are allowed in an identity, even two alone. Because the suffix is appended to the name,
// ".." becomes the single file name "...token" and no longer means the parent folder.
TEST(CommandLine, DotIdentitiesStayInsideTheTokenFolder) {
    const StartupSettings settings =
        parse({"--launchd-socket", "NAME", "--app-support", "/s", "--http-token-identity", ".."});
    EXPECT_EQ(settings.tokenFile, std::filesystem::path("/s/MCP/http/...token"));
    EXPECT_EQ(settings.tokenFile->parent_path(), "/s/MCP/http");
}

}  // namespace
}  // namespace qivo
