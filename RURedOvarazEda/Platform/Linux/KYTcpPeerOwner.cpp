#include "RURedOvarazEda/Platform/Linux/KYTcpPeerOwner.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <string>

namespace ky {

namespace {

using asio::ip::tcp;

// Netlink answers a request before its send returns, as a rule; this only bounds a system that does not.
constexpr long kNetlinkTimeoutMicroseconds = 500'000;
// TCP_LISTEN, as the kernel's answers and its tables give a socket's state.
constexpr unsigned kListening = 10;

// An address and port as the kernel keeps them: an IPv4-mapped IPv6 address is the IPv4 one, which
// takes the first four bytes, all in network order.
struct Endpoint {
    int family = AF_INET;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
    bool anyAddress() const {
        return std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
    }
};

// `bytes` (4 for AF_INET, 16 for AF_INET6) as the kernel gives them.
Endpoint filed(int family, const std::uint8_t* bytes, std::uint16_t port) {
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    Endpoint e;
    e.port = port;
    if (family == AF_INET6 && std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) != 0) {
        e.family = AF_INET6;
        std::memcpy(e.address.data(), bytes, 16);
    } else {
        std::memcpy(e.address.data(), family == AF_INET6 ? bytes + 12 : bytes, 4);
    }
    return e;
}

Endpoint filed(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    if (address.is_v4()) return filed(AF_INET, address.to_v4().to_bytes().data(), endpoint.port());
    return filed(AF_INET6, address.to_v6().to_bytes().data(), endpoint.port());
}

// A socket as the kernel lists it: its own end, its peer's, its state, and its owner, which it names
// rightly only for a socket with a file (inode).
struct Entry {
    Endpoint own;
    Endpoint peer;
    unsigned state = 0;
    uid_t uid = 0;
    unsigned long inode = 0;
};

// Whether `entry` listens on the port of `own` at its address or at any.
bool listensAt(const Entry& entry, const Endpoint& own) {
    return entry.state == kListening && entry.own.port == own.port &&
           (entry.own.anyAddress() || entry.own == own);
}

// The owner that the connection found, and then its listener, name: see the header.
template <typename FindListener>
std::optional<uid_t> ownerOf(const std::optional<Entry>& connection, FindListener findListener) {
    if (!connection) return std::nullopt;
    if (connection->inode) return connection->uid;
    const std::optional<Entry> listener = findListener();
    return listener ? std::optional<uid_t>(listener->uid) : std::nullopt;
}

// ---- Netlink ----

// Netlink's messages start at multiples of 4 bytes.
constexpr std::size_t aligned(std::size_t length) {
    return (length + 3) & ~std::size_t{3};
}
constexpr std::size_t kHeaderLength = aligned(sizeof(nlmsghdr));

class DiagSocket {
public:
    DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        const timeval timeout{0, kNetlinkTimeoutMicroseconds};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;
    bool open() const { return fd_ >= 0; }

    // The one TCP socket whose own end is `own` and whose peer is `peer` (for a listener: any address,
    // port 0), if the kernel knows it.
    std::optional<Entry> find(const Endpoint& own, const Endpoint& peer) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 body;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
        request.header.nlmsg_seq = ++sequence_;
        request.body.sdiag_family = static_cast<std::uint8_t>(own.family);
        request.body.sdiag_protocol = IPPROTO_TCP;
        request.body.idiag_states = ~0u;
        request.body.id.idiag_sport = htons(own.port);
        request.body.id.idiag_dport = htons(peer.port);
        const std::size_t length = own.family == AF_INET ? 4 : 16;
        std::memcpy(request.body.id.idiag_src, own.address.data(), length);
        std::memcpy(request.body.id.idiag_dst, peer.address.data(), length);
        request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
            static_cast<ssize_t>(sizeof request))
            return std::nullopt;
        std::uint8_t answer[8192];
        const ssize_t n = ::recv(fd_, answer, sizeof answer, 0);
        if (n <= 0) return std::nullopt;  // silent within the timeout, or failed
        // The messages are read by copy: the buffer's bytes have no alignment to cast them to.
        const auto received = static_cast<std::size_t>(n);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= received;) {
            nlmsghdr message;
            std::memcpy(&message, answer + at, sizeof message);
            if (message.nlmsg_len < sizeof message || message.nlmsg_len > received - at) return std::nullopt;
            if (message.nlmsg_seq == sequence_) {
                // Anything else is an error: ENOENT for no such socket.
                if (message.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    message.nlmsg_len < kHeaderLength + sizeof(inet_diag_msg))
                    return std::nullopt;
                inet_diag_msg found;
                std::memcpy(&found, answer + at + kHeaderLength, sizeof found);
                return Entry{
                    filed(found.idiag_family, reinterpret_cast<const std::uint8_t*>(found.id.idiag_src),
                          ntohs(found.id.idiag_sport)),
                    filed(found.idiag_family, reinterpret_cast<const std::uint8_t*>(found.id.idiag_dst),
                          ntohs(found.id.idiag_dport)),
                    found.idiag_state, found.idiag_uid, found.idiag_inode};
            }
            at += aligned(message.nlmsg_len);
        }
        return std::nullopt;
    }

private:
    int fd_;
    std::uint32_t sequence_ = 0;
};

// ---- The /proc tables ----

// "ADDRESS:PORT" as the tables print it: each 32-bit word of the address as the kernel holds it, in
// hex, 1 word for IPv4 and 4 for IPv6, then the port in hex.
std::optional<Endpoint> parseEndpoint(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon != 8 && colon != 32) return std::nullopt;
    std::uint8_t bytes[16];
    for (std::size_t word = 0; word < colon / 8; ++word) {
        std::uint32_t value = 0;
        const char* from = text.data() + word * 8;
        if (std::from_chars(from, from + 8, value, 16).ptr != from + 8) return std::nullopt;
        std::memcpy(bytes + word * 4, &value, 4);
    }
    std::uint16_t port = 0;
    const char* from = text.data() + colon + 1;
    const char* end = text.data() + text.size();
    if (from == end || std::from_chars(from, end, port, 16).ptr != end) return std::nullopt;
    return filed(colon == 8 ? AF_INET : AF_INET6, bytes, port);
}

template <typename T>
bool parseNumber(std::string_view text, T& value, int base) {
    return !text.empty() && std::from_chars(text.data(), text.data() + text.size(), value, base).ptr ==
                                text.data() + text.size();
}

// One line of a table: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
std::optional<Entry> parseLine(std::string_view line) {
    std::string_view fields[10];
    std::size_t count = 0;
    for (std::size_t at = 0; count < std::size(fields);) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
        const std::size_t end = std::min(line.find(' ', at), line.size());
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    Entry entry;
    std::optional<Endpoint> own = parseEndpoint(fields[1]);
    std::optional<Endpoint> peer = parseEndpoint(fields[2]);
    if (!own || !peer || !parseNumber(fields[3], entry.state, 16) || !parseNumber(fields[7], entry.uid, 10) ||
        !parseNumber(fields[9], entry.inode, 10))
        return std::nullopt;
    entry.own = *own;
    entry.peer = *peer;
    return entry;
}

// The whole of a /proc file (whose size reads as 0); empty when it cannot be read.
std::string readWhole(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[16384];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

}  // namespace

std::optional<uid_t> tcpPeerOwner(const tcp::endpoint& local, const tcp::endpoint& remote) {
    if (std::optional<uid_t> owner = tcpPeerOwnerByNetlink(local, remote)) return owner;
    return tcpPeerOwnerInProcTables(local, remote);
}

std::optional<uid_t> tcpPeerOwnerByNetlink(const tcp::endpoint& local, const tcp::endpoint& remote) {
    const Endpoint own = filed(remote);
    const Endpoint peer = filed(local);
    if (own.family != peer.family) return std::nullopt;
    DiagSocket diag;
    if (!diag.open()) return std::nullopt;
    std::optional<Entry> connection = diag.find(own, peer);
    if (connection && !(connection->own == own && connection->peer == peer)) return std::nullopt;
    return ownerOf(connection, [&]() -> std::optional<Entry> {
        std::optional<Entry> listener = diag.find(own, Endpoint{own.family, {}, 0});
        return listener && listensAt(*listener, own) ? listener : std::nullopt;
    });
}

std::optional<uid_t> tcpPeerOwnerInProcTables(const tcp::endpoint& local, const tcp::endpoint& remote) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        try {
            if (std::optional<uid_t> owner = tcpPeerOwnerInTable(readWhole(path), local, remote))
                return owner;
        } catch (const std::bad_alloc&) {
            return std::nullopt;  // a table too large to hold: unknown
        }
    }
    return std::nullopt;
}

std::optional<uid_t> tcpPeerOwnerInTable(std::string_view table, const tcp::endpoint& local,
                                         const tcp::endpoint& remote) {
    const Endpoint own = filed(remote);
    const Endpoint peer = filed(local);
    // A socket's listener is in the same table: an accepted socket has its listener's family.
    std::optional<Entry> connection, listener, anyAddressListener;
    for (std::size_t at = 0; at < table.size();) {
        const std::size_t end = std::min(table.find('\n', at), table.size());
        const std::optional<Entry> entry = parseLine(table.substr(at, end - at));
        at = end + 1;
        if (!entry) continue;  // the column names, or a line cut short
        if (entry->own == own && entry->peer == peer) connection = entry;
        // The kernel gives a connection to the listener at its very address before one at any.
        if (listensAt(*entry, own)) (entry->own.anyAddress() ? anyAddressListener : listener) = entry;
    }
    return ownerOf(connection, [&] { return listener ? listener : anyAddressListener; });
}

}  // namespace ky
