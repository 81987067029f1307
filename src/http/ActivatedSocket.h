// ActivatedSocket: the listening socket that the service manager (systemd socket activation:
// LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES) hands over under a name, as FileDescriptorName= gives it.
// Only one socket of that name, bound to 127.0.0.1 over IPv4, is accepted.
// Thread rules: call once, at start-up, before other threads exist (it reads and clears the
// activation variables of the environment).
// Failures: std::system_error (generic category): ESRCH when the process was not socket-activated,
// ENOENT when no socket has that name, EADDRNOTAVAIL when more than one has it or it is not bound to
// 127.0.0.1 over IPv4 (every descriptor of that name is then closed), or the error of the protocol.
#pragma once

#include <cstdint>
#include <string_view>

namespace qivo::http {

struct ActivatedSocket {
    int descriptor;  // owned by the caller
    std::uint16_t port;
};

ActivatedSocket activatedSocket(std::string_view named);

}  // namespace qivo::http
