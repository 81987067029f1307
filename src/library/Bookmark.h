// Bookmark: the app group's shared preferences and the recordings-folder bookmark kept in them.
// The preferences are a JSON object file, ${XDG_CONFIG_HOME:-$HOME/.config}/<suite>.json, that the app
// writes; the bookmark is a Base64 member whose bytes are the canonical JSON
// {"path": absolute folder, "device": n, "inode": n}. The folder needs no scoped access on this system,
// so there is nothing to start or stop around its use.
// Thread rules: free functions; safe from any thread.
// Failures: `preferenceData` never fails; `resolveBookmark` throws BookmarkError.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qivo {

class BookmarkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ResolvedBookmark {
    std::filesystem::path folder;
    // The folder at that path is not the one recorded (it was replaced).
    bool stale = false;
};

// The preferences file of a suite, from the environment (XDG_CONFIG_HOME, else HOME/.config).
std::filesystem::path preferencesFile(std::string_view suite);

// The bytes stored as Base64 under key, or none when the file cannot be read, is not a JSON object,
// or holds no string under key.
std::optional<std::string> preferenceData(std::string_view suite, std::string_view key);

// Fails when the data is not a bookmark or its path is not a folder.
ResolvedBookmark resolveBookmark(std::string_view data);

}  // namespace qivo
