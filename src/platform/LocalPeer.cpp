#include "platform/LocalPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/Descriptor.h"

namespace qivo::platform {

namespace {

// Room for one datagram of a dump; the kernel fills at most this much per read.
constexpr std::size_t diagnosticsBufferBytes = 64 * 1024;

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

bool reachesLoopback(const inet_diag_msg& socket) {
    const std::uint32_t* address = socket.id.idiag_src;  // network byte order
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (socket.idiag_family == AF_INET) return address[0] == loopback || address[0] == INADDR_ANY;
    if (socket.idiag_family != AF_INET6 || address[0] != 0 || address[1] != 0) return false;
    if (address[2] == 0) return address[3] == 0;  // "::"; a dual-stack listener takes IPv4 too
    return address[2] == htonl(0xffff) && (address[3] == loopback || address[3] == INADDR_ANY);
}

// Every network namespace numbers its loopback device 1; a lookup with it finds what a packet from a
// local socket to 127.0.0.1 finds, a listener bound to that device included.
constexpr std::uint32_t loopbackInterface = 1;

using Take = std::function<void(const inet_diag_msg&)>;

// One request on the socket diagnostics: each socket answered goes to `take`. A dump ends with its
// done message; a lookup with its one answer, or with none when the kernel knows no such socket.
class Diagnostics {
  public:
    Diagnostics() : netlink_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (!netlink_.valid()) fail(errno, "sock_diag socket");
    }

    void ask(const inet_diag_req_v2& body, bool dump, const Take& take) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 body;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
        request.header.nlmsg_seq = ++sequence_;
        request.body = body;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(netlink_.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                     sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
            fail(errno, "sock_diag request");
        }
        while (receive(dump, take)) {
        }
    }

  private:
    // One datagram; false once the answer is complete.
    bool receive(bool dump, const Take& take) {
        sockaddr_nl sender{};
        iovec piece{buffer_.get(), diagnosticsBufferBytes};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(netlink_.get(), &message, 0);
        if (n < 0) {
            if (errno == EINTR) return true;
            fail(errno, "sock_diag answer");
        }
        if ((message.msg_flags & MSG_TRUNC) != 0) fail(EMSGSIZE, "sock_diag answer");
        // Only the kernel speaks on this socket; anything else is not an answer.
        if (sender.nl_pid != 0) return true;
        std::size_t length = static_cast<std::size_t>(n);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer_.get()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != sequence_) continue;
            if (header->nlmsg_type == NLMSG_DONE) return false;
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                const bool told = header->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error < 0;
                if (told && -error->error == ENOENT && !dump) return false;
                fail(told ? -error->error : EPROTO, "sock_diag");
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            take(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
            if (!dump) return false;
        }
        return true;
    }

    Descriptor netlink_;
    std::uint32_t sequence_ = 0;
    // Not zeroed: only what the kernel wrote is read.
    std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(diagnosticsBufferBytes);
};

inet_diag_req_v2 tcpRequest(std::uint8_t family) {
    inet_diag_req_v2 body{};
    body.sdiag_family = family;
    body.sdiag_protocol = IPPROTO_TCP;
    body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return body;
}

std::vector<uid_t> listenerOwners(Diagnostics& diagnostics, std::uint16_t port) {
    std::vector<uid_t> owners;
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 body = tcpRequest(family);
        body.idiag_states = 1u << TCP_LISTEN;
        // The kernel skips listeners on other ports itself.
        body.id.idiag_sport = htons(port);
        diagnostics.ask(body, true, [&](const inet_diag_msg& socket) {
            if (socket.idiag_state == TCP_LISTEN && ntohs(socket.id.idiag_sport) == port &&
                reachesLoopback(socket)) {
                owners.push_back(socket.idiag_uid);
            }
        });
    }
    return owners;
}

sockaddr_in address(int socket, int (*get)(int, sockaddr*, socklen_t*)) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (get(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail(errno, "socket address");
    if (address.sin_family != AF_INET) fail(EAFNOSUPPORT, "socket address");
    return address;
}

}  // namespace

bool lockedExclusively(const std::filesystem::path& file) {
    // Read-only and never created: the lock file is the app's, and a probe leaves no trace.
    const Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid())
        return false;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

std::vector<uid_t> loopbackListenerOwners(std::uint16_t port) {
    Diagnostics diagnostics;
    return listenerOwners(diagnostics, port);
}

std::vector<uid_t> loopbackPeerOwners(int connected) {
    const sockaddr_in local = address(connected, ::getsockname);
    const sockaddr_in peer = address(connected, ::getpeername);
    // The socket at the other end: the peer's address is its source, ours its destination.
    inet_diag_req_v2 body = tcpRequest(AF_INET);
    body.idiag_states = ~0u;
    body.id.idiag_sport = peer.sin_port;
    body.id.idiag_dport = local.sin_port;
    body.id.idiag_src[0] = peer.sin_addr.s_addr;
    body.id.idiag_dst[0] = local.sin_addr.s_addr;
    body.id.idiag_if = loopbackInterface;
    Diagnostics diagnostics;
    std::optional<uid_t> owner;
    diagnostics.ask(body, false, [&](const inet_diag_msg& socket) {
        // A connection still being set up on the far side is no socket yet and has no owner to tell.
        if (socket.idiag_state != TCP_SYN_RECV && socket.id.idiag_sport == peer.sin_port &&
            socket.id.idiag_dport == local.sin_port) {
            owner = socket.idiag_uid;
        }
    });
    if (owner) return {*owner};
    return listenerOwners(diagnostics, ntohs(peer.sin_port));
}

}  // namespace qivo::platform
