/*
 * Spawns the built qivo-mcp program as a child process and compares what it writes and its exit
 * status with exact expected text. Each test hands an argument list to runBinary, which wires up
 * the child's three standard streams, drains its output, reaps it and returns an Outcome. Tests
 * that need settings on disk build a library fixture first and pass its support folder with
 * --app-support. The cases concern what shows only from outside the process: stream separation,
 * exit status, and behaviour with unusual descriptors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/QivoMCP.h"
#include "fixtures/LibraryBuilder.h"

extern char** environ;

namespace qivo {
namespace {

// The status stays -1 unless the child ended by a normal exit, so a killed child can match neither
// of the statuses 0 and 1 that the tests expect.
struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

void closeBoth(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
}

// Where the child's standard input and output go, besides the usual /dev/null and pipe.
struct Streams {
    // When set, the child starts without descriptor 0. That differs from /dev/null, where
    // descriptor 0 exists and a read reports the end of input.
    bool closedInput = false;
    // Opened for writing without O_CREAT, so the path must already exist. Nothing reaches the
    // output pipe then, and Outcome::out stays empty.
    const char* outputFile = nullptr;
};

// Runs the real binary with the arguments as given (no shell) and collects both streams to the end.
Outcome runBinary(const std::vector<std::string>& arguments, Streams streamsGiven = {}) {
    // argv holds bare pointers into program and copies. Both must outlive posix_spawn, and copies
    // must not grow once the pointers are taken.
    std::vector<char*> argv;
    std::string program = QIVO_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
    if (pipe(errPipe) != 0) {
        closeBoth(outPipe);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streamsGiven.closedInput) {
        posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (streamsGiven.outputFile != nullptr) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streamsGiven.outputFile, O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // The child carries out the file actions in the order they were added. These closes must
    // follow the dup2 actions, which still need the pipes' write ends as their source.
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, and it takes the
    // program as a path without searching PATH.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A pipe reports its end only after every copy of its write end is closed. If the parent kept
    // these two, the loop below would wait for its timeout even after the child had exited.
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("posix_spawn failed");
    }

    Outcome outcome;
    // Both pipes are watched together, because reading one to its end first could deadlock with a
    // child blocked on the other, full pipe. Entry i of sinks receives the data of entry i here.
    std::array<pollfd, 2> streams{pollfd{outPipe[0], POLLIN, 0}, pollfd{errPipe[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
        // The ten seconds limit each wait, not the whole run: a child that keeps writing starts
        // the period again.
        const int ready = poll(streams.data(), streams.size(), 10000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            // A hung child must not hang the test run; its missing output fails the test instead.
            kill(pid, SIGKILL);
            break;
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            // poll skips entries with a negative descriptor, which is how a finished stream is
            // retired. A hang-up is reported even though only POLLIN was requested, and the read
            // then returns 0.
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t count = read(streams[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                // Reached at the end of the stream or on a real read error. An interrupted read
                // leaves the stream open for the next round.
                close(streams[i].fd);
                streams[i].fd = -1;
                --open;
            }
        }
    }
    // Descriptors are still open here only if the loop was left early.
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0) close(stream.fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Reading must stop at --help: if it went on, the trailing --foo would be refused for its missing
// value.
TEST(QivoMCPBinary, HelpPrintsTheUsageText) {
    const Outcome outcome = runBinary({"--read-only", "--help", "--foo"});
    EXPECT_EQ(outcome.out, std::string(QivoMCP::usageText) + "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
}

// --foo is reported as unknown when a value follows it and as lacking a value when it stands last.
// In the third row no shell is involved, so the quotes and $HOME belong to the socket name, and
// the complaint is about the absent token file.
TEST(QivoMCPBinary, RejectedCommandLineIsOneLineOnStandardError) {
    const struct {
        std::vector<std::string> arguments;
        const char* err;
    } cases[] = {
        {{"--foo", "x"}, "qivo-mcp: invalid_arguments: Unknown option: --foo\n"},
        {{"--foo"}, "qivo-mcp: invalid_arguments: Missing value for --foo\n"},
        {{"--launchd-socket", "it's \"quoted\" $HOME"},
         "qivo-mcp: invalid_arguments: HTTP mode requires --launchd-socket and --http-token-file without "
         "--check\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Outcome outcome = runBinary(c.arguments);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.status, 1);
    }
}

TEST(QivoMCPBinary, SettingsThatCannotBeUsedAtStartNameTheirCause) {
    test::LibraryBuilder library;
    const std::filesystem::path access = library.allowEverything();
    const std::string missing = (library.path() / "no such folder").string();
    const struct {
        const char* description;
        std::string support;
        std::filesystem::perms mode;
        std::string err;
    } cases[] = {
        {"no support folder", missing, std::filesystem::perms(0600),
         "qivo-mcp: access_unavailable: Open Qivo Settings \u2192 MCP and enable access: the support "
         "folder " +
             missing + " does not exist; name the recorder app's support folder with --app-support\n"},
        {"settings readable by others", library.support().string(), std::filesystem::perms(0644),
         "qivo-mcp: access_unavailable: MCP settings must be private and owned by this user: " +
             access.string() + " has mode 0644; make it private with chmod 600 " + access.string() + "\n"},
        {"settings writable by the group", library.support().string(), std::filesystem::perms(0620),
         "qivo-mcp: access_unavailable: MCP settings must be private and owned by this user: " +
             access.string() + " has mode 0620; make it private with chmod 600 " + access.string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // This replaces the whole mode, so a row inherits no bits from the one before: 0644 adds
        // reading for group and others, 0620 only writing for the group.
        std::filesystem::permissions(access, c.mode);
        const Outcome outcome = runBinary({"--app-support", c.support, "--check"});
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.status, 1);
    }
}

// /dev/full opens normally but fails every write with ENOSPC, so the program has to notice the
// error when its output is written or flushed, and must not exit with 0.
TEST(QivoMCPBinary, AnAnswerThatCannotBeWrittenIsAFailure) {
    test::LibraryBuilder library;
    library.allowEverything();
    const std::vector<std::string> runs[] = {
        {"--help"},
        {"--app-support", library.support().string(), "--check"},
    };
    for (const auto& arguments : runs) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const Outcome outcome = runBinary(arguments, {.outputFile = "/dev/full"});
        EXPECT_EQ(outcome.err, "qivo-mcp: standard output: " + std::string(std::strerror(ENOSPC)) + "\n");
        EXPECT_EQ(outcome.status, 1);
    }
}

// Without --check the program goes on to read its input. A missing descriptor 0 has to count as an
// empty session: no reply, no complaint, status 0.
TEST(QivoMCPBinary, AClosedStandardInputReadsAsItsEnd) {
    test::LibraryBuilder library;
    library.allowEverything();
    const Outcome outcome = runBinary({"--app-support", library.support().string()}, {.closedInput = true});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
}

}  // namespace
}  // namespace qivo
