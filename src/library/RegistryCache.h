// RegistryCache: the work done on the last registry text read, kept for the next call that reads
// exactly the same bytes from the same file. The registry is still read on every call (the app may
// rewrite it at any moment); only parsing it, ordering the visible meetings and what tools derive
// from those meetings (cards, filtered rows, page identities) is skipped when the bytes are identical,
// so every answer is the one a fresh computation would give. One cache belongs to one LocalLibrary
// value and its copies, which share the same scope.
// Thread rules: all members may be called from any thread at once; one short lock guards the kept
// snapshot, another each snapshot's derived values; no lock is held while work is computed.
// Lifetime: a snapshot stays valid as long as someone holds it, whatever the cache keeps meanwhile.
// Failures: `snapshot` passes on what `build` throws and keeps nothing then.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "json/AgentJSON.h"

namespace qivo {

// The visible meetings of one registry text, in the library's order, and values derived from them.
class RegistrySnapshot {
  public:
    // The most derived values kept per snapshot; the oldest goes first.
    static constexpr std::size_t maxDerived = 8;

    explicit RegistrySnapshot(std::vector<AgentJSON> meetings) : meetings_(std::move(meetings)) {}

    const std::vector<AgentJSON>& meetings() const noexcept { return meetings_; }

    // The value of make(meetings()) under key, made at the first request and kept. The key must name
    // everything besides these meetings that the value depends on (tool, arguments).
    template <typename T, typename Make>
    std::shared_ptr<const T> derived(const std::string& key, Make make) const {
        if (std::shared_ptr<const void> found = find(key, typeid(T)))
            return std::static_pointer_cast<const T>(found);
        std::shared_ptr<const T> made = std::make_shared<const T>(make(meetings_));
        keep(key, typeid(T), made);
        return made;
    }

  private:
    struct Derived {
        std::string key;
        std::type_index type;
        std::shared_ptr<const void> value;
    };
    std::shared_ptr<const void> find(const std::string& key, std::type_index type) const;
    void keep(const std::string& key, std::type_index type, std::shared_ptr<const void> value) const;

    std::vector<AgentJSON> meetings_;
    mutable std::mutex mutex_;
    mutable std::vector<Derived> derived_;  // oldest first
};

class RegistryCache {
  public:
    // Larger registries are parsed on every call instead of kept twice (bytes and tree) with their
    // derived values; a 1,000-meeting registry is about 0.6 MB.
    static constexpr std::size_t defaultMaxBytes = std::size_t{4} << 20;

    explicit RegistryCache(std::size_t maxBytes = defaultMaxBytes) : maxBytes_(maxBytes) {}

    using Build = std::function<std::vector<AgentJSON>(std::string_view bytes)>;
    // The snapshot of bytes read from file: the kept one when file and bytes are those it was built
    // from, else build(bytes), kept for the next call.
    std::shared_ptr<const RegistrySnapshot> snapshot(const std::filesystem::path& file,
                                                     std::string_view bytes, const Build& build);

  private:
    struct Kept {
        std::filesystem::path file;
        std::string bytes;
        std::shared_ptr<const RegistrySnapshot> snapshot;
    };

    std::size_t maxBytes_;
    std::mutex mutex_;
    std::shared_ptr<const Kept> kept_;
};

}  // namespace qivo
