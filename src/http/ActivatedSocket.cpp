/*
 * Asks libsystemd for the descriptors passed at start-up, picks those whose name equals the
 * requested one, and checks the single match before handing it over with its port. The name array
 * lives in an owner that frees it on every exit, thrown errors included. Each check that fails
 * throws with a text built from the requested name, and the matched descriptors are closed on the
 * way out.
 */
#include "http/ActivatedSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/LibSystemd.h"

namespace qivo::http {

namespace {

std::string quoted(std::string_view text) {
    std::string result = "\"";
    result += text;
    result += '"';
    return result;
}

// The names come from strdup inside libsystemd and are ours to free.
class ListenNames {
  public:
    ListenNames() = default;
    ListenNames(const ListenNames&) = delete;
    ListenNames& operator=(const ListenNames&) = delete;
    ~ListenNames() {
        // Stays null when libsystemd gave no array, so there is nothing to free; otherwise a null
        // entry ends the array.
        if (names_ == nullptr) return;
        for (char** name = names_; *name != nullptr; ++name) std::free(*name);
        std::free(names_);
    }

    char*** out() noexcept { return &names_; }
    // The index is not checked against the array's length; callers keep it below the count
    // libsystemd returned.
    const char* operator[](int index) const noexcept { return names_ == nullptr ? nullptr : names_[index]; }

  private:
    char** names_ = nullptr;
};

// "a", "b" for the names passed, as the service manager gave them.
std::string listed(const ListenNames& names, int count) {
    std::string text;
    for (int index = 0; index < count; ++index) {
        if (!text.empty()) text += ", ";
        text += quoted(names[index] == nullptr ? "" : names[index]);
    }
    return text;
}

// Gives -1 when the option cannot be read, which equals neither value servedPort compares with, so
// a descriptor that is no socket is refused too.
int socketOption(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
    return value;
}

// The port of fd when it can be served; otherwise ActivationError says why.
std::uint16_t servedPort(int fd, std::string_view named) {
    const std::string socket = "the socket named " + quoted(named);
    if (socketOption(fd, SO_TYPE) != SOCK_STREAM) {
        throw ActivationError(EPROTOTYPE,
                              socket + " must be a TCP stream socket (ListenStream=127.0.0.1:PORT)");
    }
    if (socketOption(fd, SO_ACCEPTCONN) != 1) {
        throw ActivationError(EINVAL, socket + " is not listening; pass a listening socket (ListenStream=)");
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || length != sizeof address ||
        address.sin_family != AF_INET || address.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
        std::string detail = socket + " must be bound to 127.0.0.1 (ListenStream=127.0.0.1:PORT)";
        std::array<char, INET_ADDRSTRLEN> text{};
        if (length == sizeof address && address.sin_family == AF_INET &&
            ::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size()) != nullptr) {
            detail += ", not ";
            detail += text.data();
        }
        throw ActivationError(EADDRNOTAVAIL, detail);
    }
    return ntohs(address.sin_port);
}

// libsystemd is loaded here, the one place that needs it: a stdio start-up never maps it.
int listenFdsWithNames(ListenNames& names) {
    try {
        // The 1 has the activation variables removed from the environment, so a second call would
        // find no sockets.
        return platform::LibSystemd::get().listenFdsWithNames(1, names.out());
    } catch (const platform::SharedLibraryError& failure) {
        throw ActivationError(ELIBACC, failure.what());
    }
}

}  // namespace

// The base is built first, so its what() already holds the system's words: ENOENT with detail "x"
// reads "No such file or directory: x".
ActivationError::ActivationError(int error, std::string_view detail)
    : std::system_error(error, std::generic_category()), text_(std::system_error::what()) {
    text_ += ": ";
    text_ += detail;
}

ActivatedSocket activatedSocket(std::string_view named) {
    ListenNames names;
    const int count = listenFdsWithNames(names);
    // libsystemd reports failure as a negated errno value, so the sign is turned back.
    if (count < 0) throw ActivationError(-count, "the sockets passed by the service manager cannot be read");
    if (count == 0) {
        throw ActivationError(ESRCH,
                              "no socket was passed; start qivo-mcp through its socket unit "
                              "(qivo-mcp.socket) or with systemd-socket-activate");
    }

    std::vector<int> matching;
    for (int index = 0; index < count; ++index) {
        const char* name = names[index];
        // Descriptors are consecutive from SD_LISTEN_FDS_START, which is 3: with names a, b, a,
        // asking for "a" collects 3 and 5.
        if (name != nullptr && named == name) matching.push_back(SD_LISTEN_FDS_START + index);
    }
    if (matching.empty()) {
        throw ActivationError(ENOENT, "no socket named " + quoted(named) +
                                          " was passed (passed: " + listed(names, count) +
                                          "); give --launchd-socket one of these names or set "
                                          "FileDescriptorName=" +
                                          std::string(named) + " in the socket unit");
    }
    try {
        if (matching.size() > 1) {
            throw ActivationError(EADDRNOTAVAIL, std::to_string(matching.size()) + " sockets named " +
                                                     quoted(named) + " were passed; pass exactly one");
        }
        return {matching.front(), servedPort(matching.front(), named)};
    } catch (const ActivationError&) {
        for (const int fd : matching) ::close(fd);
        throw;
    }
}

}  // namespace qivo::http
