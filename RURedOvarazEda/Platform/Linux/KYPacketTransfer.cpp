/*
 * Moves one packet per call through sendmsg and recvmsg, with the bytes in the data part and a
 * passed descriptor in the control part. Calls interrupted by a signal are repeated, and a socket
 * that is not ready is reported at once instead of waited for. Received descriptors belong to this
 * process as soon as recvmsg returns, so each path after that either hands them to the caller or
 * closes them.
 */
#include "RURedOvarazEda/Platform/Linux/KYPacketTransfer.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ky {

namespace {
// Room for two descriptors, so that a packet passing more than one is told apart from one passing one.
constexpr std::size_t kControlRoom = CMSG_SPACE(2 * sizeof(int));
}  // namespace

PacketSendResult sendPacket(int fd, const Data& head, const Data& payload, int passedFd) {
    const std::size_t size = head.size() + payload.size();
    // An empty packet gets the same answer as an oversized one: without a descriptor, the receiver
    // would take zero bytes for the end of the link.
    if (size == 0 || size > kMaxPacketBytes) return PacketSendResult::TooLarge;
    iovec parts[2] = {{const_cast<std::uint8_t*>(head.bytes()), head.size()},
                      {const_cast<std::uint8_t*>(payload.bytes()), payload.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = payload.empty() ? 1 : 2;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    if (passedFd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* entry = CMSG_FIRSTHDR(&message);
        entry->cmsg_level = SOL_SOCKET;
        entry->cmsg_type = SCM_RIGHTS;
        entry->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(entry), &passedFd, sizeof(int));
    }
    ssize_t sent;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, reported as Closed below, where
    // SIGPIPE would by default end the process.
    do sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // A sequenced packet goes out whole or not at all, so there is no remainder to send. passedFd
    // is still the caller's to close, whatever the result.
    if (sent >= 0) return PacketSendResult::Sent;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return PacketSendResult::Full;
    if (errno == EMSGSIZE) return PacketSendResult::TooLarge;
    return PacketSendResult::Closed;
}

PacketReceipt receivePacket(int fd, std::vector<std::uint8_t>& scratch) {
    scratch.resize(kMaxPacketBytes + 1);
    iovec part{scratch.data(), scratch.size()};
    alignas(cmsghdr) unsigned char control[kControlRoom] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec as they arrive, leaving no
    // moment in which a child program could inherit them.
    do received = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (received < 0 && errno == EINTR);
    PacketReceipt receipt;
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return receipt;
        receipt.outcome = PacketReceipt::Outcome::Failed;
        receipt.errorCode = errno;
        return receipt;
    }
    std::vector<int> passed;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_RIGHTS) continue;
        // With 4-byte ints, an entry of two descriptors has a cmsg_len 8 above CMSG_LEN(0), and 8
        // / 4 gives 2.
        const std::size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int one;
            std::memcpy(&one, CMSG_DATA(entry) + i * sizeof(int), sizeof(int));
            passed.push_back(one);
        }
    }
    // MSG_CTRUNC means that more control data came than fits the room. The descriptors that did
    // fit are open here all the same, which is why they were gathered before this check.
    const bool tooLarge = static_cast<std::size_t>(received) > kMaxPacketBytes ||
                          (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    if (tooLarge || passed.size() > 1) {
        for (int one : passed) ::close(one);
        receipt.outcome = PacketReceipt::Outcome::Refused;
        return receipt;
    }
    // Zero bytes with a descriptor is still a packet; only zero bytes with nothing passed means
    // the end.
    if (received == 0 && passed.empty()) {
        receipt.outcome = PacketReceipt::Outcome::Ended;
        return receipt;
    }
    receipt.outcome = PacketReceipt::Outcome::Packet;
    receipt.bytes = Data::copy(scratch.data(), static_cast<std::size_t>(received));
    receipt.passedFd = passed.empty() ? -1 : passed.front();
    return receipt;
}

}  // namespace ky
