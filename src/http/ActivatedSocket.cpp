#include "http/ActivatedSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace qivo::http {

namespace {

[[noreturn]] void fail(int error) {
    throw std::system_error(error, std::generic_category());
}

// The names come from strdup inside libsystemd and are ours to free.
class ListenNames {
  public:
    ListenNames() = default;
    ListenNames(const ListenNames&) = delete;
    ListenNames& operator=(const ListenNames&) = delete;
    ~ListenNames() {
        if (names_ == nullptr) return;
        for (char** name = names_; *name != nullptr; ++name) std::free(*name);
        std::free(names_);
    }

    char*** out() noexcept { return &names_; }
    const char* operator[](int index) const noexcept { return names_ == nullptr ? nullptr : names_[index]; }

  private:
    char** names_ = nullptr;
};

// The port when fd is bound to 127.0.0.1 over IPv4.
std::optional<std::uint16_t> loopbackPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    if (length != sizeof address || address.sin_family != AF_INET ||
        address.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
        return std::nullopt;
    }
    return ntohs(address.sin_port);
}

}  // namespace

ActivatedSocket activatedSocket(std::string_view named) {
    ListenNames names;
    const int count = ::sd_listen_fds_with_names(1, names.out());
    if (count < 0) fail(-count);
    if (count == 0) fail(ESRCH);

    std::vector<int> matching;
    for (int index = 0; index < count; ++index) {
        const char* name = names[index];
        if (name != nullptr && named == name) matching.push_back(SD_LISTEN_FDS_START + index);
    }
    if (matching.empty()) fail(ENOENT);
    if (matching.size() == 1) {
        if (const std::optional<std::uint16_t> port = loopbackPort(matching.front())) {
            return {matching.front(), *port};
        }
    }
    for (const int fd : matching) ::close(fd);
    fail(EADDRNOTAVAIL);
}

}  // namespace qivo::http
