// What the Unix packet socket and the memfd mapping refuse from a faulty or hostile sender: descriptors
// that are no sealed memory, more than one of them, packets too large. The sender here is a plain socket
// that passes whatever it is given.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "RURedOvarazEda/Platform/Linux/KYMemfdSharedMemory.h"
#include "RURedOvarazEda/Platform/Linux/KYPacketTransfer.h"
#include "Support/PacketRecorder.h"
#include "Support/TempFolder.h"

namespace ky {
namespace {

using test::PacketRecorder;

// A memfd of `size` bytes with `seals` added (none when 0).
int memfdWith(std::size_t size, unsigned seals) {
    // Without MFD_ALLOW_SEALING the kernel starts the memfd with F_SEAL_SEAL set, and adding seals
    // would fail.
    const int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // The size has to be set before the seals, because F_SEAL_GROW would refuse it afterwards.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
    if (seals && fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
    return fd;
}

struct PassedCase {
    std::string name;
    // Called once the test runs, so each case gets a fresh descriptor; a negative value means it
    // could not be made.
    std::function<int()> descriptor;  // what the sender passes; the test closes it after sending
    SharedMemoryErrorCode refusal;
};

void PrintTo(const PassedCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr std::size_t kSize = 65536;
// Fixes the size in both directions and, through F_SEAL_SEAL, the set of seals itself. The cases
// below leave out one or more of these.
constexpr unsigned kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Connects a plain socket to a real listener, so a test can send what the project's own sender
// would not. `raw` is the sending end and `accepted` the receiving end, whose packets and closing
// the recorder reports.
class RawSender : public ::testing::Test {
protected:
    const Platform& platform = Platform::linuxDefaults();
    test::TempFolder folder;
    const std::string path = folder.path() + "/link.sock";
    std::shared_ptr<PacketRecorder> recorder = std::make_shared<PacketRecorder>();
    // Uses `recorder`, so it must be declared after it.
    PacketSocketPtr listener =
        platform.makePacketSocket(recorder, platform.makeSerialQueue("ky.test.packets"));
    PacketSocketPtr accepted;
    int raw = -1;

    void SetUp() override {
        Error error;
        // Listening has to come before the raw connect, which would otherwise find no socket at
        // the path.
        ASSERT_TRUE(listener->listen(path, &error)) << error.description();
        raw = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Waiting for the accepted end here means each test starts with both ends of the link in
        // place.
        accepted = recorder->takeAccepted();
        ASSERT_TRUE(accepted);
    }
    void TearDown() override {
        if (raw >= 0) close(raw);
    }
};

class PassedDescriptor : public RawSender, public ::testing::WithParamInterface<PassedCase> {};

TEST_P(PassedDescriptor, IsRefusedBeforeItIsMapped) {
    const int fd = GetParam().descriptor();
    ASSERT_GE(fd, 0);
    // Sending must succeed even for a bad descriptor: the refusal under test belongs to the
    // receiver.
    ASSERT_EQ(sendPacket(raw, Data::copy("slots"), Data(), fd), PacketSendResult::Sent);
    // The packet carries its own reference to the open file, so closing the sender's copy does not
    // invalidate what is received.
    close(fd);
    ASSERT_TRUE(recorder->waitForPackets(1));
    std::unique_ptr<PassedRegion> passed = recorder->takeRegion(0);
    ASSERT_TRUE(passed);
    Error error;
    // The receiver states the size it expects. The case with kSize / 2 holds 32768 bytes against
    // the 65536 asked for and is refused despite having the seals.
    EXPECT_FALSE(passed->mapReadOnly(kSize, &error));
    EXPECT_EQ(error.domain, kSharedMemoryErrorDomain);
    EXPECT_EQ(error.code, static_cast<std::int64_t>(GetParam().refusal)) << error.description();
    EXPECT_TRUE(accepted->isOpen()) << "a refused region is the receiver's to judge, the link goes on";
}

// Each memfd of the right size lacks at least one required seal, the undersized one has them, and
// the pipe is no memory at all, so each row leads to its own reason for refusal.
INSTANTIATE_TEST_SUITE_P(
    Hostile, PassedDescriptor,
    ::testing::Values(
        PassedCase{"UnsealedMemfd", [] { return memfdWith(kSize, 0); }, SharedMemoryErrorCode::NotSealed},
        PassedCase{"MemfdThatMayStillShrink", [] { return memfdWith(kSize, F_SEAL_GROW | F_SEAL_SEAL); },
                   SharedMemoryErrorCode::NotSealed},
        PassedCase{"MemfdThatMayTakeMoreSeals", [] { return memfdWith(kSize, F_SEAL_SHRINK | F_SEAL_GROW); },
                   SharedMemoryErrorCode::NotSealed},
        PassedCase{"SealedMemfdOfTheWrongSize", [] { return memfdWith(kSize / 2, kAllSeals); },
                   SharedMemoryErrorCode::WrongSize},
        PassedCase{"Pipe",
                   [] {
                       int ends[2];
                       if (pipe2(ends, O_CLOEXEC) != 0) return -1;
                       // The read end alone is passed on; it stays a valid descriptor after the
                       // write end is closed.
                       close(ends[1]);
                       return ends[0];
                   },
                   SharedMemoryErrorCode::NotSharedMemory}),
    [](const ::testing::TestParamInfo<PassedCase>& param) { return param.param.name; });

TEST_F(RawSender, APacketPassingTwoDescriptorsBreaksTheLink) {
    // Both are properly sealed and sized, so their number is the one thing left to object to.
    int fds[2] = {memfdWith(kSize, kAllSeals), memfdWith(kSize, kAllSeals)};
    // CMSG_SPACE counts the header and padding as well as the two descriptors, and the alignment
    // lets the buffer be read as a cmsghdr.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof fds)] = {};
    char byte = 's';
    iovec part{&byte, 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* entry = CMSG_FIRSTHDR(&message);
    entry->cmsg_level = SOL_SOCKET;
    entry->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out trailing padding, unlike CMSG_SPACE above. Its argument is the size of
    // both descriptors, 8 bytes with a 4-byte int, which is how the kernel knows to pass two.
    entry->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(entry), fds, sizeof fds);
    ASSERT_EQ(sendmsg(raw, &message, 0), 1);
    close(fds[0]);
    close(fds[1]);
    const std::optional<Error> told = recorder->waitForClose();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->code, static_cast<std::int64_t>(SharedMemoryErrorCode::BadPacket));
    // The link closes without handing on the packet's byte, so no part of a bad packet reaches the
    // receiver's user.
    EXPECT_TRUE(recorder->packets().empty());
}

TEST_F(RawSender, APacketLargerThanTheBoundBreaksTheLink) {
    // One byte over the limit, the smallest packet that must be refused.
    const std::string large(kMaxPacketBytes + 1, 'x');
    // The full count shows that the kernel took the packet whole, so the refusal comes from the
    // receiver and not from the send.
    ASSERT_EQ(send(raw, large.data(), large.size(), 0), static_cast<ssize_t>(large.size()));
    const std::optional<Error> told = recorder->waitForClose();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->code, static_cast<std::int64_t>(SharedMemoryErrorCode::BadPacket));
    EXPECT_TRUE(recorder->packets().empty());
}

TEST(MemfdRegion, IsSealedFixedInSizeAndAgainstAnyNewWritableMapping) {
    Error error;
    auto region = Platform::linuxDefaults().sharedMemory->makeRegion(kSize, &error);
    ASSERT_TRUE(region) << error.description();
    const int fd = memfdDescriptor(*region);
    ASSERT_GE(fd, 0);
    const int seals = fcntl(fd, F_GET_SEALS);
    // The mask allows further seals beside the three required ones.
    EXPECT_EQ(seals & static_cast<int>(kAllSeals), static_cast<int>(kAllSeals));
    // F_SEAL_FUTURE_WRITE bars new writable mappings but leaves existing ones working, which is
    // what lets the maker keep filling the region.
    EXPECT_NE(seals & F_SEAL_FUTURE_WRITE, 0);
    // What a receiver of the descriptor would try: the kernel refuses it a writable mapping.
    void* writable = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_EQ(writable, MAP_FAILED);
    if (writable != MAP_FAILED) munmap(writable, kSize);
    // Halving the size is refused by the shrink seal. If it were allowed, a reader touching the
    // lost pages would be hit by SIGBUS.
    EXPECT_NE(ftruncate(fd, kSize / 2), 0);
    // The maker's own mapping, made before the seal, still writes.
    region->writableBytes()[kSize - 1] = 7;
    // Reading back the last byte, at offset 65535, also shows that the mapping covers the full
    // size.
    EXPECT_EQ(region->bytes()[kSize - 1], 7);
}

}  // namespace
}  // namespace ky
