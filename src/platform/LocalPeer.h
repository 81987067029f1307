// LocalPeer: what the system can tell about the other side of a local rendezvous before anything is
// sent to it: whether a lock file is held by a live process, and which users own the TCP listeners
// that take connections to 127.0.0.1 on a port (from the kernel's socket diagnostics, Linux).
// Thread rules: free functions without shared state; safe from any thread.
// Failures: `lockedExclusively` never fails (what it cannot open or test is not held); the owner
// queries throw std::system_error when the socket diagnostics cannot be asked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qivo::platform {

// True when `file` is a regular file of this user (getuid; a final link is not followed) on which some
// open holds an exclusive flock. It asks for a shared lock without waiting and releases it at once, so
// only for that instant does it stand in the way of an exclusive lock. A missing file is not held and
// is not created; a FIFO is not waited on.
bool lockedExclusively(const std::filesystem::path& file);

// The owners (socket uid) of the TCP listeners, IPv4 and IPv6, that a connection to 127.0.0.1:port can
// reach: bound to that port on 127.0.0.1, on the wildcard address, or on their IPv4-mapped forms.
std::vector<uid_t> loopbackListenerOwners(std::uint16_t port);

// Who holds the far end of `connected`, an IPv4 TCP socket connected over loopback: the owner of the
// socket that took the connection (accepted or still queued; it belongs to its listener's user). While
// the far side is still setting the connection up, it has no owner yet, and the owners of every
// listener that could have taken it are given instead. Empty when no such socket or listener exists.
std::vector<uid_t> loopbackPeerOwners(int connected);

}  // namespace qivo::platform
