/*
 * Starts the command-line server. main() prepares the process, and run() parses the arguments and
 * takes one of four ways: help, a status check, HTTP on a launchd socket, or MCP over standard
 * input and output. The last three share one AgentService, built from the parsed settings and a
 * recordings folder that comes from the option or else from a saved bookmark. Errors travel as
 * exceptions up to main(), which writes them to standard error and returns 1.
 */
#include "cli/QivoMCP.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>

#include "access/MCPAccessPolicy.h"
#include "access/MCPHTTPToken.h"
#include "bridge/BridgeClient.h"
#include "http/LocalMCPHTTPServer.h"
#include "json/AgentFailure.h"
#include "json/UUID.h"
#include "library/Bookmark.h"
#include "library/LocalLibrary.h"
#include "mcp/MCPAdapter.h"
#include "platform/Files.h"
#include "platform/Memory.h"
#include "service/AgentService.h"

namespace qivo {
namespace QivoMCP {

const char* const usageText =
    "qivo-mcp [--app-support PATH] [--recordings-root PATH] [--meeting-project UUID] [--task-project UUID] "
    "[--read-only] [--check]\n"
    "qivo-mcp --launchd-socket NAME --http-token-file PATH [--http-idle-seconds SECONDS]\n"
    "Editing follows Qivo Settings \u2192 MCP. --read-only limits this connection to reading.\n"
    "Legacy --allow-task-writes and --allow-meeting-writes flags are still accepted.";

namespace {

constexpr std::string_view defaultAppSupportFolder = "Library/Application Support/Qivo Recorder";
// Both ends are allowed: 1 and 86400 pass, 0 and 86401 fail. The message in parseCommandLine
// repeats these numbers.
constexpr std::uint32_t minIdleSeconds = 1;
constexpr std::uint32_t maxIdleSeconds = 86400;

// A decimal integer with an optional sign and nothing else; from_chars reports overflow instead of
// wrapping, so an absurdly long value fails like any other out-of-range one.
std::optional<int> parseIdleSeconds(std::string_view text) {
    // The sign is cut off by hand, since from_chars accepts no "+", and the flag then refuses
    // negative numbers. "+30" gives 30; "-5", "30s" (stop is not the end) and an empty text give
    // no value.
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t magnitude = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, magnitude);
    if (error != std::errc() || stop != end || negative || magnitude < minIdleSeconds ||
        magnitude > maxIdleSeconds) {
        return std::nullopt;
    }
    return static_cast<int>(magnitude);
}

std::string projectScope(std::string_view text) {
    std::optional<std::string> canonical = canonicalUUID(text);
    if (!canonical) throw invalidArguments("Project scope must use UUID");
    return std::move(*canonical);
}

void completeHTTPSettings(StartupSettings& settings) {
    // An explicit --http-token-file wins over the identity. The path is derived after the argument
    // loop because --app-support may come later than --http-token-identity.
    if (settings.tokenIdentity && !settings.tokenFile) {
        settings.tokenFile = MCPHTTPToken::url(settings.appSupport, *settings.tokenIdentity);
    }
    // Socket and token file come together or not at all, so run() can dereference tokenFile once
    // it has seen a socket. An identity without a socket fails here too, as it has just filled in
    // tokenFile.
    if (settings.launchdSocket.has_value() != settings.tokenFile.has_value() ||
        (settings.check && settings.launchdSocket)) {
        throw invalidArguments("HTTP mode requires --launchd-socket and --http-token-file without --check");
    }
}

constexpr std::string_view preferencesSuite = "com.qivo.shared";
constexpr std::string_view bookmarkKey = "qivo.output.folder.bookmark";
constexpr std::string_view placeholderRoot = "MCP-Unavailable-Recordings-Root";
const char* const unavailableRootWarning =
    "qivo-mcp: configured recording folder unavailable; accepted library revisions remain readable. Use "
    "--recordings-root to resolve sidecars.\n";

// Two spellings of one folder (a trailing slash, ".", a link) count as the same location.
bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const std::filesystem::path left = std::filesystem::weakly_canonical(a, error);
    // If a path cannot be resolved, the text alone is compared: "a/./b" still equals "a/b", but a
    // link no longer matches its target.
    if (error) return a.lexically_normal() == b.lexically_normal();
    const std::filesystem::path right = std::filesystem::weakly_canonical(b, error);
    if (error) return a.lexically_normal() == b.lexically_normal();
    return left.lexically_normal() == right.lexically_normal();
}

// The status line and the usage text are the whole answer of their modes: one that cannot be written
// (a full disk, a closed pipe) is a failure, not a silent success.
void writeOutput(std::string_view text) {
    // The flush belongs to the test because fwrite may just fill the buffer; a full disk then
    // shows at fflush.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        throw std::system_error(errno, std::generic_category(), "standard output");
    }
}

// A descriptor 0, 1 or 2 left closed by the parent would go to the next file opened (an eventfd, a
// document) and be read or written as standard input or output. /dev/null takes its place, as
// daemons do: closed input then reads as the end of input.
void openStandardDescriptors() {
    // open returns the lowest free number, so going upward normally puts /dev/null straight on fd:
    // with 0 and 2 closed, the two opens give 0 and 2. dup2 covers a different number. O_RDWR
    // serves input and output alike.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

std::string octalMode(mode_t mode) {
    // The mask drops the file type bits, so 0100644 prints as "0644".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// What is wrong on this machine when the settings cannot be used at start-up, and what to do; empty
// when nothing can be said beyond the failure itself.
std::string settingsCause(const StartupSettings& settings) {
    const std::filesystem::path& support = settings.appSupport;
    struct stat status {};
    if (::stat(support.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return "the support folder " + support.string() +
               " does not exist; name the recorder app's support folder with --app-support";
    }
    const std::filesystem::path access = MCPAccessPolicy::url(support);
    // lstat looks at the entry itself, so a symbolic link is reported as not a regular file. If
    // the entry cannot be examined or is already private, the answer is empty and the caller keeps
    // the original failure.
    if (::lstat(access.c_str(), &status) != 0 || platform::isPrivateFile(status)) return {};
    std::string found;
    // Type comes before owner and owner before mode, so chmod is suggested just when neither of
    // the first two is the obstacle.
    if (!S_ISREG(status.st_mode)) {
        found = " is not a regular file";
    } else if (status.st_uid != ::getuid()) {
        found = " is owned by uid " + std::to_string(status.st_uid) + ", not by this user (uid " +
                std::to_string(::getuid()) + ")";
    } else {
        found =
            " has mode " + octalMode(status.st_mode) + "; make it private with chmod 600 " + access.string();
    }
    return access.string() + found;
}

void writeError(std::string_view description) {
    std::string line = "qivo-mcp: ";
    line += description;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::filesystem::path homeFolder() {
    // An empty HOME counts as unset and falls back to the user database. With neither, the empty
    // path makes the default support folder relative to the current directory.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return {};
}

std::filesystem::path defaultAppSupport(const std::filesystem::path& home) {
    return home / defaultAppSupportFolder;
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments, const std::filesystem::path& home) {
    CommandLine commandLine;
    StartupSettings& settings = commandLine.settings;
    // Set before the loop so that --app-support can overwrite it. A repeated single-value option
    // keeps its last value, while project scopes add up.
    settings.appSupport = defaultAppSupport(home);

    for (auto next = arguments.begin(); next != arguments.end(); ++next) {
        const std::string& option = *next;
        if (option == "--check") {
            settings.check = true;
            continue;
        }
        if (option == "--read-only") {
            settings.readOnly = true;
            continue;
        }
        // Skipped here without effect, so that these flags do not take the next argument as a
        // value.
        if (option == "--allow-task-writes" || option == "--allow-meeting-writes") continue;
        if (option == "--help") {
            // Returning at once skips the remaining arguments and the HTTP check: "--help --bogus"
            // shows the help, while "--bogus x --help" fails at the first option.
            commandLine.help = true;
            return commandLine;
        }

        // The value is taken before the option is known: an unknown option swallows its neighbour.
        if (std::next(next) == arguments.end()) throw invalidArguments("Missing value for " + option);
        // Taken as it stands, even if it looks like an option: "--app-support --check" names a
        // folder called "--check".
        const std::string& value = *++next;

        if (option == "--app-support") {
            settings.appSupport = value;
        } else if (option == "--recordings-root") {
            settings.recordingsRoot = value;
        } else if (option == "--launchd-socket") {
            settings.launchdSocket = value;
        } else if (option == "--http-token-file") {
            settings.tokenFile = value;
        } else if (option == "--http-token-identity") {
            if (!MCPHTTPToken::isIdentity(value)) throw invalidArguments("Invalid HTTP token identity");
            settings.tokenIdentity = value;
        } else if (option == "--http-idle-seconds") {
            std::optional<int> seconds = parseIdleSeconds(value);
            if (!seconds) throw invalidArguments("Idle timeout must be between 1 and 86400 seconds");
            settings.idleSeconds = *seconds;
        } else if (option == "--meeting-project") {
            settings.meetingProjects.insert(projectScope(value));
        } else if (option == "--task-project") {
            settings.taskProjects.insert(projectScope(value));
        } else {
            throw invalidArguments("Unknown option: " + option);
        }
    }

    completeHTTPSettings(settings);
    return commandLine;
}

// Looks for a recordings folder saved as a bookmark. No value means that no saved folder applies;
// a placeholder path means that one is saved but cannot be used, and in that case alone warning is
// set.
std::optional<std::filesystem::path> bookmarkedRecordingsRoot(const StartupSettings& settings,
                                                              const std::filesystem::path& home,
                                                              std::string& warning) {
    MCPAccessPolicy policy;
    try {
        policy = MCPAccessPolicy::load(MCPAccessPolicy::url(settings.appSupport));
    } catch (const std::exception&) {
        // The load failure is not reported here; start-up goes on without a recordings root, and
        // the service is given the same access file.
        return std::nullopt;
    }
    if (policy.modules && !policy.modules->meetings) return std::nullopt;
    // The suite and key are fixed and do not depend on appSupport, so the bookmark is applied just
    // to the default support folder.
    if (!sameFolder(settings.appSupport, defaultAppSupport(home))) return std::nullopt;
    const std::optional<std::string> data = preferenceData(preferencesSuite, bookmarkKey);
    if (!data) return std::nullopt;
    try {
        ResolvedBookmark bookmark = resolveBookmark(*data);
        // A stale bookmark is not used even though it resolved; it falls through to the warning
        // below.
        if (!bookmark.stale) return std::move(bookmark.folder);
    } catch (const BookmarkError&) {
        // An unresolvable bookmark is reported like a stale one.
    }
    warning = unavailableRootWarning;
    // Returning a path rather than no value keeps "configured but unavailable" apart from "not
    // configured".
    return settings.appSupport / placeholderRoot;
}

void run(const std::vector<std::string>& arguments) {
    const std::filesystem::path home = homeFolder();
    const CommandLine commandLine = parseCommandLine(arguments, home);
    if (commandLine.help) {
        writeOutput(std::string(usageText) + "\n");
        return;
    }
    const StartupSettings& settings = commandLine.settings;

    std::optional<std::filesystem::path> recordingsRoot = settings.recordingsRoot;
    // An explicit --recordings-root skips the bookmark search and its warning.
    if (!recordingsRoot) {
        std::string warning;
        recordingsRoot = bookmarkedRecordingsRoot(settings, home, warning);
        if (!warning.empty()) std::fputs(warning.c_str(), stderr);
    }
    AgentService service(
        LocalLibrary(settings.appSupport, recordingsRoot, settings.meetingProjects, settings.taskProjects),
        {.bridge = std::make_shared<BridgeClient>(settings.appSupport),
         .allowTaskWrites = !settings.readOnly,
         .allowMeetingWrites = !settings.readOnly,
         .accessFile = MCPAccessPolicy::url(settings.appSupport)});

    if (settings.check) {
        AgentJSON status;
        try {
            status = service.call("qivo_get_status", AgentJSON(JSONObject{}), {});
        } catch (const AgentFailure& failure) {
            // A cause is sought for "access_unavailable" alone. Without one, the bare throw passes
            // the original failure on unchanged; otherwise code and details stay and the message
            // gains the cause.
            const std::string cause = failure.code() == "access_unavailable" ? settingsCause(settings) : "";
            if (cause.empty()) throw;
            throw AgentFailure(failure.code(), failure.message() + ": " + cause, failure.details());
        }
        const auto toolsCount = static_cast<double>(service.availableTools().size());
        // Written after the status call and the tool count have succeeded, so a failure in either
        // leaves standard output empty.
        std::string line =
            AgentJSON::object({{"status", std::move(status)}, {"tools_count", toolsCount}}).text();
        line += '\n';
        writeOutput(line);
        return;
    }
    if (settings.launchdSocket) {
        // One MCP endpoint answers every request: it holds no state of a request, only its handlers.
        const std::unique_ptr<mcp::MCPServer> server = mcp::makeServer(service, false);
        // completeHTTPSettings has made sure that a socket comes with a token file. server
        // outlives this call, so the reference captured by the handler stays valid throughout it.
        http::LocalMCPHTTPServer::run(*settings.launchdSocket, *settings.tokenFile, settings.idleSeconds,
                                      [&server](const mcp::HTTPExchangeRequest& request) {
                                          return mcp::respondHTTP(*server, request);
                                      });
        return;
    }
    mcp::serveStdio(service, STDIN_FILENO, STDOUT_FILENO, {.transport = {.stopOnSignals = true}});
}

int main(int argc, char** argv) {
    // Has to come before anything opens a file, which could otherwise be given descriptor 0, 1 or
    // 2.
    openStandardDescriptors();
    platform::returnLargeBlocksAtOnce();
    // A client that has gone away must show as a failed write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    // Argument parsing happens inside the try as well, so a bad option ends like a failed start: a
    // message on standard error and status 1.
    try {
        std::vector<std::string> arguments;
        for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);
        run(arguments);
    } catch (const AgentFailure& failure) {
        writeError(failure.errorDescription());
        status = 1;
    } catch (const std::exception& error) {
        writeError(error.what());
        status = 1;
    }
    std::fflush(stdout);
    return status;
}

}  // namespace QivoMCP
}  // namespace qivo
