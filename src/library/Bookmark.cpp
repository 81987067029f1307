/*
 * Finds a suite's preferences file from the environment, takes a Base64 member out of it, and
 * turns such bytes into a folder path. The two halves meet only in the caller, which passes the
 * bytes from preferenceData to resolveBookmark; lookup problems come back as none, bookmark
 * problems as BookmarkError.
 */
#include "library/Bookmark.h"

#include <sys/stat.h>

#include <cstdlib>

#include "json/AgentJSON.h"
#include "json/Base64.h"
#include "platform/Files.h"

namespace qivo {

namespace {

constexpr std::size_t preferencesLimit = std::size_t{4} << 20;

// The sign is tested before the cast, because converting -1.0 to an unsigned integer is undefined.
// The round trip then drops fractions: 2.5 becomes 2, which differs, so the result is none.
std::optional<double> wholeNumber(const AgentJSON& value) {
    const std::optional<double> number = value.number();
    if (!number || *number < 0 || *number != static_cast<double>(static_cast<std::uint64_t>(*number))) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

std::filesystem::path preferencesFile(std::string_view suite) {
    std::filesystem::path folder;
    // A relative or empty XDG_CONFIG_HOME is passed over in favour of HOME. With neither usable
    // the path is empty, which preferenceData tests before reading.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        folder = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        folder = std::filesystem::path(home) / ".config";
    } else {
        return {};
    }
    return folder / (std::string(suite) + ".json");
}

std::optional<std::string> preferenceData(std::string_view suite, std::string_view key) {
    const std::filesystem::path file = preferencesFile(suite);
    if (file.empty()) return std::nullopt;
    AgentJSON preferences;
    try {
        preferences = AgentJSON::decode(platform::readFile(file, preferencesLimit));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string* text = preferences[key].string();
    if (text == nullptr) return std::nullopt;
    std::optional<std::string> bytes = base64Decode(*text);
    // Data that is not Base64 is still data the app stored: it fails to resolve rather than vanishing.
    return bytes ? std::move(bytes) : std::optional<std::string>(std::string());
}

ResolvedBookmark resolveBookmark(std::string_view data) {
    AgentJSON bookmark;
    try {
        bookmark = AgentJSON::decode(data);
    } catch (const JSONParseError&) {
        throw BookmarkError("Bookmark data does not decode");
    }
    const std::string* path = bookmark["path"].string();
    const std::optional<double> device = wholeNumber(bookmark["device"]);
    const std::optional<double> inode = wholeNumber(bookmark["inode"]);
    if (path == nullptr || !path->starts_with('/') || !device || !inode) {
        throw BookmarkError("Bookmark data does not decode");
    }
    struct stat status {};
    // stat follows links, so a link to a folder passes, and the device and inode compared below
    // are the target's.
    if (::stat(path->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw BookmarkError("Bookmarked folder is unavailable");
    }
    // Both sides are compared as doubles because the recorded numbers were read as doubles; a
    // large inode then rounds the same way on each side. A mismatch only marks the result stale.
    const bool same =
        static_cast<double>(status.st_dev) == *device && static_cast<double>(status.st_ino) == *inode;
    return {*path, !same};
}

}  // namespace qivo
