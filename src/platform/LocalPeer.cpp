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

struct DumpRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

void sendDump(int netlink, std::uint8_t family, std::uint16_t port) {
    DumpRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1u << TCP_LISTEN;
    // The kernel skips listeners on other ports itself.
    request.body.id.idiag_sport = htons(port);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        fail(errno, "sock_diag request");
    }
}

// One datagram's messages; false once the dump is done.
bool collect(const char* data, std::size_t length, std::uint16_t port, std::vector<uid_t>& owners) {
    for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_seq != 1) continue;
        if (header->nlmsg_type == NLMSG_DONE) return false;
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            const bool told = header->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error < 0;
            fail(told ? -error->error : EPROTO, "sock_diag");
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (socket->idiag_state == TCP_LISTEN && ntohs(socket->id.idiag_sport) == port &&
            reachesLoopback(*socket)) {
            owners.push_back(socket->idiag_uid);
        }
    }
    return true;
}

void dumpListeners(std::uint8_t family, std::uint16_t port, std::vector<uid_t>& owners) {
    const Descriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.valid()) fail(errno, "sock_diag socket");
    sendDump(netlink.get(), family, port);
    std::vector<char> buffer(diagnosticsBufferBytes);
    for (;;) {
        sockaddr_nl sender{};
        iovec piece{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(netlink.get(), &message, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, "sock_diag answer");
        if ((message.msg_flags & MSG_TRUNC) != 0) fail(EMSGSIZE, "sock_diag answer");
        // Only the kernel speaks on this socket; anything else is not an answer.
        if (sender.nl_pid != 0) continue;
        if (!collect(buffer.data(), static_cast<std::size_t>(n), port, owners)) return;
    }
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
    std::vector<uid_t> owners;
    dumpListeners(AF_INET, port, owners);
    dumpListeners(AF_INET6, port, owners);
    return owners;
}

}  // namespace qivo::platform
