// ActivatedSocket: the listening socket that the service manager (systemd socket activation:
// LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES) hands over under a name, as FileDescriptorName= gives it.
// Only one socket of that name is accepted: a listening TCP socket bound to 127.0.0.1.
// Thread rules: call once, at start-up, before other threads exist (it reads and clears the
// activation variables of the environment).
// Failures: ActivationError, whose text begins with the system's words for its error and goes on to
// say what is wrong and what to do: ESRCH when the process was not socket-activated, ENOENT when no
// socket has that name (the names passed are listed), EADDRNOTAVAIL when more than one has it or it
// is not bound to 127.0.0.1 over IPv4, EPROTOTYPE when it is no stream socket, EINVAL when it is not
// listening (every descriptor of that name is then closed), ELIBACC when libsystemd cannot be loaded,
// or the error of the protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace qivo::http {

class ActivationError : public std::system_error {
  public:
    ActivationError(int error, std::string_view detail);
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

struct ActivatedSocket {
    int descriptor;  // owned by the caller
    std::uint16_t port;
};

ActivatedSocket activatedSocket(std::string_view named);

}  // namespace qivo::http
