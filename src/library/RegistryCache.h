// RegistryCache: the work done on the last registry text read, kept for the next call that reads
// exactly the same bytes from the same file. The registry is still read on every call (the app may
// rewrite it at any moment); only parsing it, ordering the visible meetings and what tools derive
// from those meetings (cards, filtered rows, page identities) is skipped when the bytes are identical,
// so every answer is the one a fresh computation would give. One cache belongs to one LocalLibrary
// value and its copies, which share the same scope.
// Between calls the cache keeps the last snapshot only while its bytes and parsed meetings fit the
// memory budget; a larger one is found again only while some call still holds it, so one call never
// parses the same registry twice whatever its size.
// Thread rules: all members may be called from any thread at once; one short lock guards the kept
// snapshot, another each snapshot's derived values; no lock is held while work is computed.
// A snapshot may be made with its meetings parsed or with the list's rows only; what it lacks is
// made at its first use, from the other (the meetings from its bytes), once.
// Lifetime: a snapshot stays valid as long as someone holds it, whatever the cache keeps meanwhile.
// A value made with `handedOn` also lives on in the snapshot made next after its own, until that one
// takes it over (at most maxDerived of them); the snapshot itself is not kept by it.
// Failures: `snapshot` passes on what `build` throws and keeps nothing then.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "json/AgentJSON.h"
#include "library/MeetingRows.h"

namespace qivo {

// The visible meetings of one registry text, in the library's order, and values derived from them.
class RegistrySnapshot {
  public:
    // The most derived values kept per snapshot; the oldest goes first.
    static constexpr std::size_t maxDerived = 8;

    using Meetings = std::vector<AgentJSON>;
    // The meetings of the bytes, made when first asked for; it must give what the rows were made
    // from.
    using Parse = std::function<Meetings(std::string_view bytes)>;

    RegistrySnapshot(std::filesystem::path file, std::string bytes, Meetings meetings);
    RegistrySnapshot(std::filesystem::path file, std::string bytes, MeetingRows rows, Parse parse);

    const Meetings& meetings() const;
    // What the meeting list reads of the meetings, in their order.
    const MeetingRows& rows() const;
    // The rows when they are made already, else null.
    const MeetingRows* madeRows() const noexcept {
        return rowsReady_.load(std::memory_order_acquire) ? &*rows_ : nullptr;
    }
    // The registry file and the bytes the meetings were parsed from.
    const std::filesystem::path& file() const noexcept { return file_; }
    std::string_view bytes() const noexcept { return bytes_; }
    // About how much memory the snapshot holds so far: its bytes, rows and meetings' values.
    std::size_t footprint() const noexcept { return footprint_.load(std::memory_order_relaxed); }

    // The value of make(meetings()) under key, made at the first request and kept; a make that takes
    // nothing reads what it needs of the snapshot itself (its rows), without the meetings. The key
    // must name everything besides the snapshot that the value depends on (tool, arguments).
    template <typename T, typename Make>
    std::shared_ptr<const T> derived(const std::string& key, Make make) const {
        if (std::shared_ptr<const void> found = find(key, typeid(T)))
            return std::static_pointer_cast<const T>(found);
        std::shared_ptr<const T> made;
        if constexpr (std::is_invocable_v<Make&>) {
            made = std::make_shared<const T>(make());
        } else {
            made = std::make_shared<const T>(make(meetings()));
        }
        keep(key, typeid(T), made);
        return made;
    }

    // derived, for a value that is handed on to the snapshot made next after this one: make(was) is
    // given the value made under the same key on the snapshot before (handed to this one), or null,
    // to take over what is still right of it.
    template <typename T, typename Make>
    std::shared_ptr<const T> handedOn(const std::string& key, Make make) const {
        if (std::shared_ptr<const void> found = find(key, typeid(T)))
            return std::static_pointer_cast<const T>(found);
        const std::shared_ptr<const void> was = takeInherited(key, typeid(T));
        std::shared_ptr<const T> made = std::make_shared<const T>(make(static_cast<const T*>(was.get())));
        keep(key, typeid(T), made, true);
        return made;
    }
    // Takes the values earlier hands on (at most maxDerived), before this snapshot is shared.
    void inherit(const RegistrySnapshot& earlier);

  private:
    struct Derived {
        std::string key;
        std::type_index type;
        std::shared_ptr<const void> value;
        bool handedOn = false;
    };
    std::shared_ptr<const void> find(const std::string& key, std::type_index type) const;
    void keep(const std::string& key, std::type_index type, std::shared_ptr<const void> value,
              bool handedOn = false) const;
    // The inherited value under key, let go of by the snapshot: each is taken over once.
    std::shared_ptr<const void> takeInherited(const std::string& key, std::type_index type) const;

    std::filesystem::path file_;
    std::string bytes_;
    Parse parse_;
    mutable std::once_flag meetingsMade_;
    mutable Meetings meetings_;
    mutable std::once_flag rowsMade_;
    mutable std::optional<MeetingRows> rows_;
    mutable std::atomic<bool> rowsReady_ = false;
    mutable std::atomic<std::size_t> footprint_;
    mutable std::mutex mutex_;
    mutable std::vector<Derived> derived_;    // oldest first
    mutable std::vector<Derived> inherited_;  // handed on by the snapshot before, not yet taken over
};

// About the heap memory a value holds, its own slot included.
std::size_t footprintOf(const AgentJSON& value);

class RegistryCache {
  public:
    // memoryBudget: the largest footprint of a snapshot kept between calls.
    explicit RegistryCache(std::size_t memoryBudget) : memoryBudget_(memoryBudget) {}

    // Makes the snapshot of bytes read from file; earlier is the latest snapshot, or null, for what
    // can be taken over from it.
    using Build = std::function<std::shared_ptr<const RegistrySnapshot>(
        const std::filesystem::path& file, std::string bytes, const RegistrySnapshot* earlier)>;
    // The snapshot of bytes read from file: the kept or still held one when file and bytes are those
    // it was built from, else build(bytes, latest), kept for the next call while it fits the budget
    // (a snapshot that grows past it when its meetings are made is let go of at the next look).
    std::shared_ptr<const RegistrySnapshot> snapshot(const std::filesystem::path& file, std::string bytes,
                                                     const Build& build);

    // The snapshot kept, or else the last one made while some call still holds it; null when neither.
    std::shared_ptr<const RegistrySnapshot> latest();

  private:
    std::size_t memoryBudget_;
    std::mutex mutex_;
    std::shared_ptr<const RegistrySnapshot> kept_;
    std::weak_ptr<const RegistrySnapshot> latest_;
};

}  // namespace qivo
