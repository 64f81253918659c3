// The lookup of who owns a TCP connection's far end: on real connections, to a far end of this user in
// this process and to one of another user in a helper process, asked of netlink, of the /proc tables and
// of both; and the tables' lines, given as text.

#include "RURedOvarazEda/Platform/Linux/KYTcpPeerOwner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "Support/UserFarEnd.h"

namespace ky {
namespace {

using asio::ip::tcp;

constexpr uid_t kOtherUser = 65534;  // nobody

struct Lookup {
    const char* name;
    std::optional<uid_t> (*owner)(const tcp::endpoint& local, const tcp::endpoint& remote);
};
const Lookup kLookups[] = {
    {"netlink", tcpPeerOwnerByNetlink},
    {"proc tables", tcpPeerOwnerInProcTables},
    {"either", tcpPeerOwner},
};

// Every lookup names the far end's owner from the near end, and this user from the far end.
void expectOwners(const tcp::socket& near, uid_t farOwner) {
    const tcp::endpoint local = near.local_endpoint();
    const tcp::endpoint remote = near.remote_endpoint();
    for (const Lookup& lookup : kLookups) {
        SCOPED_TRACE(lookup.name);
        EXPECT_EQ(lookup.owner(local, remote), farOwner);
        EXPECT_EQ(lookup.owner(remote, local), geteuid());
    }
}

struct FarEndCase {
    const char* name;
    const char* address;
    bool otherUser;  // the far end is kOtherUser's, in a helper process; else this process's
};

// Before the far end takes the connection up (it waits in the listener's queue, the owner being the
// listener's) and after.
TEST(TcpPeerOwnerTest, EveryLookupNamesTheOwnerOfEitherEndOfAConnection) {
    const FarEndCase cases[] = {
        {"this user's, IPv4", "127.0.0.1", false},
        {"this user's, IPv6", "::1", false},
        {"another user's, IPv4", "127.0.0.1", true},
    };
    asio::io_context io;
    for (const FarEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && geteuid() != 0) GTEST_SKIP() << "another user's far end takes root";
        const asio::ip::address address = asio::ip::make_address(c.address);
        std::unique_ptr<test::UserFarEnd> otherUser;
        tcp::acceptor acceptor(io);
        if (c.otherUser) {
            otherUser = std::make_unique<test::UserFarEnd>(kOtherUser);
            ASSERT_NE(otherUser->port(), 0);
        } else {
            acceptor = tcp::acceptor(io, tcp::endpoint(address, 0));
        }
        const tcp::endpoint far(address, otherUser ? otherUser->port() : acceptor.local_endpoint().port());
        tcp::socket near(io);
        near.connect(far);
        const uid_t farOwner = c.otherUser ? kOtherUser : geteuid();
        {
            SCOPED_TRACE("waiting to be taken up");
            expectOwners(near, farOwner);
        }
        tcp::socket taken(io);
        if (otherUser)
            ASSERT_TRUE(otherUser->accept());
        else
            acceptor.accept(taken);
        SCOPED_TRACE("taken up");
        expectOwners(near, farOwner);
    }
}

TEST(TcpPeerOwnerTest, AConnectionThatDoesNotExistHasNoOwnerEvenWhereSomebodyListens) {
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const tcp::endpoint nobody(asio::ip::address_v4::loopback(), 1);
    for (const Lookup& lookup : kLookups) {
        SCOPED_TRACE(lookup.name);
        EXPECT_EQ(lookup.owner(nobody, listener.local_endpoint()), std::nullopt);
    }
}

// ---- The tables' text ----

constexpr const char* kColumns =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One line as the kernel prints it (on a little-endian machine, as the addresses below are written).
std::string line(const std::string& local, const std::string& remote, const char* state, uid_t uid,
                 unsigned long inode) {
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 20 0 0 10 -1\n";
}

// 127.0.0.1:40000 connected to 127.0.0.1:8982, and the same over ::1.
const std::string kNear = "0100007F:9C40";
const std::string kFar = "0100007F:2316";
const std::string kNearMapped = "0000000000000000FFFF00000100007F:9C40";
const std::string kFarMapped = "0000000000000000FFFF00000100007F:2316";
const std::string kNear6 = "00000000000000000000000001000000:9C40";
const std::string kFar6 = "00000000000000000000000001000000:2316";
const std::string kNone = "00000000:0000";

struct TableCase {
    const char* name;
    std::string table;
    bool v6;
    std::optional<uid_t> owner;
};

TEST(TcpPeerOwnerTest, ATableNamesTheOwnerOfTheLineWhoseEndsAreTheConnectionsTheOtherWayRound) {
    const TableCase cases[] = {
        {"taken up: its own owner",
         std::string(kColumns) + line(kNear, kFar, "01", 0, 11) + line(kFar, kNear, "01", 1000, 12), false,
         1000},
        {"only the near end listed", std::string(kColumns) + line(kNear, kFar, "01", 0, 11), false,
         std::nullopt},
        {"waiting to be taken up: its listener's owner",
         std::string(kColumns) + line(kFar, kNone, "0A", 1001, 10) + line(kFar, kNear, "01", 0, 0), false,
         1001},
        {"its listener at any address",
         std::string(kColumns) + line(kFar, kNear, "01", 0, 0) + line("00000000:2316", kNone, "0A", 1002, 10),
         false, 1002},
        {"the listener at its very address before one at any",
         std::string(kColumns) + line("00000000:2316", kNone, "0A", 1002, 10) +
             line(kFar, kNone, "0A", 1001, 9) + line(kFar, kNear, "01", 0, 0),
         false, 1001},
        {"waiting, with no listener", std::string(kColumns) + line(kFar, kNear, "01", 0, 0), false,
         std::nullopt},
        {"waiting, another port's listener",
         std::string(kColumns) + line("0100007F:2317", kNone, "0A", 1001, 10) + line(kFar, kNear, "01", 0, 0),
         false, std::nullopt},
        {"a dual-stack socket in tcp6, at an IPv4-mapped address",
         std::string(kColumns) + line(kFarMapped, kNearMapped, "01", 1003, 13), false, 1003},
        {"IPv6", std::string(kColumns) + line(kFar6, kNear6, "01", 1004, 14), true, 1004},
        {"IPv6 ends do not match IPv4 lines", std::string(kColumns) + line(kFar, kNear, "01", 1004, 14), true,
         std::nullopt},
        {"lines cut short or garbled are passed over",
         std::string(kColumns) + "   1: " + kFar + " " + kNear + " 01\n" + "   2: " + kFar + " " + kNear +
             " 01 00000000:00000000 00:00000000 00000000 x 0 15\n" + line(kFar, kNear, "01", 1005, 16),
         false, 1005},
        {"empty", "", false, std::nullopt},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        const asio::ip::address address = asio::ip::make_address(c.v6 ? "::1" : "127.0.0.1");
        const tcp::endpoint local(address, 40000), remote(address, 8982);
        EXPECT_EQ(tcpPeerOwnerInTable(c.table, local, remote), c.owner);
    }
}

}  // namespace
}  // namespace ky
