/*
 * Turns the stored MCP settings into a policy value, judges a tool name against it, and writes the
 * value back. Loading runs from the private read through JSON decoding to a strict check of each
 * member, so a policy comes out whole or an AgentFailure is thrown. Authorizing a tool passes
 * three gates in order: the master switch, the module the tool's name puts it in, then the write
 * permissions. Saving secures the folder first and then replaces the file in one step.
 */
#include "access/MCPAccessPolicy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "access/PrivateFile.h"
#include "catalog/AgentTools.h"
#include "json/AgentFailure.h"
#include "json/AgentJSON.h"
#include "platform/Files.h"

namespace qivo {
namespace fs = std::filesystem;

namespace {

AgentFailure accessUnavailable(const char* message) {
    return AgentFailure("access_unavailable", message);
}

// Missing, unreadable or malformed settings all mean the same to the user: MCP is not set up.
AgentFailure notSetUp() {
    return accessUnavailable("Open Qivo Settings \u2192 MCP and enable access");
}

// The module is read from the name alone: "_task" anywhere makes it a task tool, and everything
// else, an unknown name included, counts as a meeting tool.
bool isTaskTool(std::string_view tool) {
    return tool.find("_task") != std::string_view::npos;
}

// These two pass whatever the module flags say, but the master switch in
// MCPAccessPolicy::authorize still stops them.
bool isAlwaysAllowed(std::string_view tool) {
    return tool == "qivo_get_status" || tool == "qivo_search";
}

struct StoredSettings {
    std::int64_t version;
    MCPAccessPolicy policy;
};

// The file's object with its exact JSON types; none when anything required is missing or mistyped.
std::optional<StoredSettings> decodeSettings(const AgentJSON& json) {
    if (!json.object()) return std::nullopt;
    const auto version = json["version"].int64();
    const auto enabled = json["enabled"].boolean();
    const auto allowTaskWrites = json["allowTaskWrites"].boolean();
    const auto allowMeetingWrites = json["allowMeetingWrites"].boolean();
    if (!version || !enabled || !allowTaskWrites || !allowMeetingWrites) return std::nullopt;

    // Absent or null modules stay unset, which activeModules reads as both allowed. An object
    // lacking either flag rejects the whole file instead of falling back to a default.
    std::optional<MCPModuleAccess> modules;
    const AgentJSON& stored = json["modules"];
    if (!stored.isNull()) {
        const auto meetings = stored["meetings"].boolean();
        const auto tasks = stored["tasks"].boolean();
        if (!stored.object() || !meetings || !tasks) return std::nullopt;
        modules = MCPModuleAccess{*meetings, *tasks};
    }
    // The version is handed on unjudged, so that load can tell an unsupported version from a
    // malformed file.
    return StoredSettings{*version,
                          MCPAccessPolicy(*enabled, *allowTaskWrites, *allowMeetingWrites, modules)};
}

AgentJSON encodeSettings(const MCPAccessPolicy& policy) {
    AgentJSON json = AgentJSON::object({
        {"version", policy.version},
        {"enabled", policy.enabled},
        {"allowTaskWrites", policy.allowTaskWrites},
        {"allowMeetingWrites", policy.allowMeetingWrites},
    });
    // An unset value is left out rather than written as both true, so decoding gives back an equal
    // policy.
    if (policy.modules) {
        json.object()->set("modules", AgentJSON::object({
                                          {"meetings", policy.modules->meetings},
                                          {"tasks", policy.modules->tasks},
                                      }));
    }
    return json;
}

// The settings folder must be a real folder of this user before anything is written into it.
void prepareFolder(const fs::path& folder) {
    struct stat status {};
    // lstat does not follow a final link, so a symbolic link to a folder fails the S_ISDIR test
    // below.
    if (::lstat(folder.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) {
            throw accessUnavailable("Invalid MCP settings directory");
        }
    } else if (const int error = errno; error == ENOENT) {
        platform::createDirectories(folder, 0700);
    } else {
        throw std::system_error(error, std::generic_category(), "lstat " + folder.string());
    }
    // An existing folder may have a looser mode, such as 0755; this narrows it to 0700 before the
    // settings go in.
    if (::chmod(folder.c_str(), 0700) != 0) {
        const int error = errno;
        throw std::system_error(error, std::generic_category(), "chmod " + folder.string());
    }
}

}  // namespace

bool MCPModuleAccess::permits(std::string_view tool) const {
    if (isAlwaysAllowed(tool)) return true;
    return isTaskTool(tool) ? tasks : meetings;
}

void MCPModuleAccess::authorize(std::string_view tool) const {
    if (!permits(tool)) {
        throw moduleUnavailable();
    }
}

fs::path MCPAccessPolicy::url(const fs::path& support) {
    return support / "MCP" / "access.json";
}

MCPAccessPolicy MCPAccessPolicy::load(const fs::path& from) {
    std::string text;
    try {
        text = access::readPrivateFile(from, platform::defaultPrivateFileLimit);
    } catch (const platform::NotPrivateError&) {
        throw accessUnavailable("MCP settings must be private and owned by this user");
    } catch (const std::system_error&) {
        throw notSetUp();
    }

    std::optional<StoredSettings> settings;
    try {
        settings = decodeSettings(AgentJSON::decode(text));
    } catch (const JSONParseError&) {
        throw notSetUp();
    }
    if (!settings) throw notSetUp();
    if (settings->version != 1) throw accessUnavailable("Unsupported MCP settings version");
    return settings->policy;
}

void MCPAccessPolicy::save(const fs::path& to) const {
    prepareFolder(to.has_parent_path() ? to.parent_path() : fs::path("."));
    // replaceFile gives the file its 0600 mode before it takes the old one's place.
    platform::replaceFile(to, encodeSettings(*this).text(), 0600);
}

// The first refusal decides the failure code. With tasks off and task writes off, a task tool that
// makes changes reports the module, not "read_only". Tools in neither mutation list need no write
// permission.
void MCPAccessPolicy::authorize(std::string_view tool) const {
    if (!enabled) throw AgentFailure("disabled", "MCP is disabled in Qivo Settings");
    activeModules().authorize(tool);
    if (!allowTaskWrites && AgentTools::taskMutations().contains(tool)) {
        throw AgentFailure("read_only", "Task changes are disabled in Qivo Settings");
    }
    if (!allowMeetingWrites && AgentTools::meetingMutations().contains(tool)) {
        throw AgentFailure("read_only", "Meeting changes are disabled in Qivo Settings");
    }
}

}  // namespace qivo
