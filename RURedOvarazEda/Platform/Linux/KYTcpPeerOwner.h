#pragma once
// Which user owns the socket at the other end of a TCP connection on this machine, as the kernel tells:
// sock_diag over netlink for that one socket, else the /proc/net/tcp and tcp6 tables. IPv4 and IPv6
// (an IPv4-mapped address counts as IPv4). Any thread; it blocks, bounded by two netlink requests at most,
// each with a receive timeout, and one read of each table.
//
// A socket that no process has taken up yet (a connection waiting in its listener's queue, or one whose
// handshake its kernel has not finished) has no file of its own, and the kernel may name root for it; its
// owner is then its listener's, the only socket through which it can be taken up.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "RURedOvarazEda/Platform/Linux/KYAsio.h"

namespace ky {

/// The uid owning the socket whose own address is `remote` and whose peer is `local`: the far end of the
/// connection from `local` to `remote`. Netlink first; the tables when netlink is unavailable, silent or
/// knows no such socket. Nothing when neither finds it, as for a peer on another machine.
std::optional<uid_t> tcpPeerOwner(const asio::ip::tcp::endpoint& local,
                                  const asio::ip::tcp::endpoint& remote);

/// The same, asked of netlink alone: nothing when netlink cannot be had, gives no answer in time, or
/// knows no such socket.
std::optional<uid_t> tcpPeerOwnerByNetlink(const asio::ip::tcp::endpoint& local,
                                           const asio::ip::tcp::endpoint& remote);

/// The same, found in /proc/net/tcp and /proc/net/tcp6 alone.
std::optional<uid_t> tcpPeerOwnerInProcTables(const asio::ip::tcp::endpoint& local,
                                              const asio::ip::tcp::endpoint& remote);

/// The same, found in `table`, the text of one /proc/net/tcp or /proc/net/tcp6.
std::optional<uid_t> tcpPeerOwnerInTable(std::string_view table, const asio::ip::tcp::endpoint& local,
                                         const asio::ip::tcp::endpoint& remote);

}  // namespace ky
