// LocalPeer on the real system: lock probes against locks held through other opens, and the owners of
// loopback listeners as the kernel reports them.
#include "platform/LocalPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/TempDir.h"
#include "platform/Descriptor.h"

namespace qivo::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Opens the file anew on each call, because flock locks belong to the open and not to the process:
// two opens in this one test conflict just as two programs would. LOCK_NB turns a conflict into an
// exception instead of a hang. The lock lasts as long as the returned descriptor stays open.
Descriptor lockedOpen(const fs::path& file, int operation) {
    Descriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid() || ::flock(fd.get(), operation | LOCK_NB) != 0) throw std::runtime_error("cannot lock");
    return fd;
}

TEST(LocalPeer, OnlyAnExclusiveLockOnAPlainFileOfThisUserCountsAsHeld) {
    using Holder = std::optional<Descriptor>;
    const struct {
        const char* description;
        std::function<Holder(const TempDir&)> setup;
        bool held;
    } rows[] = {
        {"held exclusively through another open",
         [](const TempDir& d) { return Holder(lockedOpen(d / "lock", LOCK_EX)); }, true},
        {"nobody holds it",
         [](const TempDir& d) {
             d.write("lock", "");
             return Holder();
         },
         false},
        {"held shared only", [](const TempDir& d) { return Holder(lockedOpen(d / "lock", LOCK_SH)); }, false},
        {"missing", [](const TempDir&) { return Holder(); }, false},
        {"a link to a held lock",
         [](const TempDir& d) {
             // The lock sits on the target, so a probe that followed the link would answer true;
             // expecting false pins that it does not.
             Holder holder(lockedOpen(d / "held", LOCK_EX));
             fs::create_symlink(d / "held", d / "lock");
             return holder;
         },
         false},
        {"a FIFO, not waited on",
         [](const TempDir& d) {
             ::mkfifo((d / "lock").c_str(), 0600);
             // Nobody opens the other end, so a probe that opened the FIFO for reading in blocking
             // mode would hang here.
             return Holder();
         },
         false},
        {"a folder",
         [](const TempDir& d) {
             fs::create_directory(d / "lock");
             return Holder();
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        TempDir dir;
        // Kept in a named variable until the row ends: dropping the descriptor before the probe
        // would release the lock and the first row would fail.
        const Holder holder = row.setup(dir);
        // symlink_status looks at the link itself rather than its target. In the "missing" row
        // this is false and must stay false, which catches a probe that opens with O_CREAT.
        const bool existed = fs::exists(fs::symlink_status(dir / "lock"));
        EXPECT_EQ(lockedExclusively(dir / "lock"), row.held);
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / "lock")), existed) << "the probe creates nothing";
    }
}

TEST(LocalPeer, AProbeOfAFreeLockLeavesItFree) {
    TempDir dir;
    dir.write("lock", "");
    EXPECT_FALSE(lockedExclusively(dir / "lock"));
    // Asks for the lock through a fresh open, which throws at once if the probe had left its own
    // lock behind.
    EXPECT_NO_THROW(lockedOpen(dir / "lock", LOCK_EX));
}

// A TCP socket of the given family bound to address (port chosen by the system), listening or not.
struct Bound {
    Descriptor fd;
    std::uint16_t port;
};

Bound bind(int family, const char* address, bool listening) {
    Descriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, so the port stays 0 and the system picks a free one; getsockname then writes the
    // chosen port back into the same storage.
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in->sin_addr);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &in6->sin6_addr);
        length = sizeof *in6;
    }
    // The steps run in order and stop at the first failure. The length is the address size for
    // bind, then the room that getsockname may fill.
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        (listening && ::listen(fd.get(), 4) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        throw std::runtime_error(std::string("cannot bind ") + address);
    }
    const std::uint16_t port = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                                 : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port;
    return {std::move(fd), ntohs(port)};
}

TEST(LocalPeer, ListenersThatTakeLoopbackConnectionsAreReportedWithTheirOwner) {
    const struct {
        const char* description;
        int family;
        const char* address;
        bool listening;
        bool reported;
    } rows[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1", true, true},
        {"the IPv4 wildcard", AF_INET, "0.0.0.0", true, true},
        {"the IPv6 wildcard, which takes IPv4 too", AF_INET6, "::", true, true},
        {"IPv4-mapped 127.0.0.1", AF_INET6, "::ffff:127.0.0.1", true, true},
        {"another loopback address", AF_INET, "127.0.0.2", true, false},
        {"IPv6 loopback only", AF_INET6, "::1", true, false},
        {"bound but not listening", AF_INET, "127.0.0.1", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        const Bound socket = bind(row.family, row.address, row.listening);
        // The whole list is compared, so a listener reported twice fails as surely as one left
        // out.
        const std::vector<uid_t> expected =
            row.reported ? std::vector<uid_t>{::getuid()} : std::vector<uid_t>{};
        EXPECT_EQ(loopbackListenerOwners(socket.port), expected);
    }
}

// Connects over IPv4 to 127.0.0.1. The kernel completes the handshake while the connection waits
// in the listener's queue, so this returns before anyone accepts and one thread can play both
// ends.
Descriptor connectTo(std::uint16_t port) {
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect");
    return fd;
}

TEST(LocalPeer, TheFarEndOfAConnectionIsOwnedByItsListenersUser) {
    // With "::" the client still speaks IPv4, so its far end is an IPv6 socket with an IPv4-mapped
    // address; the owner must be found there too.
    for (const auto& [family, address] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::"}}) {
        SCOPED_TRACE(address);
        const Bound listener = bind(family, address, true);
        const Descriptor queued = connectTo(listener.port);
        EXPECT_EQ(loopbackPeerOwners(queued.get()), std::vector<uid_t>{::getuid()}) << "not yet accepted";
        // Before this call the far end has no descriptor of its own and just waits in the queue;
        // afterwards it is a socket held here. The owner must be the same in both states, and the
        // variable keeps the accepted end open during the second check.
        const Descriptor accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted.valid());
        EXPECT_EQ(loopbackPeerOwners(queued.get()), std::vector<uid_t>{::getuid()}) << "accepted";
    }
}

}  // namespace
}  // namespace qivo::platform
