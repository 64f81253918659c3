// The host's receive path over loopback TCP, measured the ways its admitted connection can be read, in one
// run with the cases interleaved:
//   queue-driven   the reader driven from the delegate queue, as before the framing: each frame goes
//                  socket thread -> queue (header) -> socket thread (payload read) -> queue -> delegate
//   framed         the reader as the socket's framing: the whole message reaches the queue once, and
//                  an idle queue's delegate runs on the socket's thread, with no hand-off at all
// each with payload blocks reused from the socket's pool (one frame size throughout) or fresh ones (the
// size alternates between two 720p-sized frames, so the pool never has a block of the size read, as before
// it existed). The broadcaster is a plain blocking socket on a thread of its own. Prints per frame the
// latency from send to delegate (one frame at a time), the time per frame streaming back to back, the
// process's CPU, minor page faults and context switches (the sender's included), and each figure's ratio
// to "queue-driven, fresh blocks".
//
// HostReceiveBenchmark [rounds] [frames]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RURedOvarazEda/Host/KYMessageFraming.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Platform/Linux/KYAsioSocket.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadSerialQueue.h"
#include "tools/Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr auto kPatience = std::chrono::seconds(10);

// The host's side: one accepted connection read through a MessageFraming, one way or the other.
class Receiver final : public ky::AsyncSocketDelegate {
public:
    explicit Receiver(bool framed) : framed_(framed) {}

    void socketDidAcceptNewSocket(ky::AsyncSocket&, const ky::AsyncSocketPtr& connection) override {
        connection_ = connection;
        framing_ = std::make_shared<ky::MessageFraming>(
            [] {
                return ky::PeerAdmission{kToken, false};
            },
            -1, 5, std::make_shared<ky::HostCounters>(ky::Platform::current().mediaClock),
            ky::Platform::current().systemVersion);
        if (framed_) connection->setFraming(framing_);
        framing_->queue(*connection, {ky::FrameMessageReader::Read::Kind::Line, 0, 0});
    }
    // As the host reads a connection that runs no framing.
    void socketDidReadData(ky::AsyncSocket& sock, const ky::Data& data, std::int64_t tag) override {
        ky::FrameMessageReader::Step step = framing_->step(data, tag);
        if (step.message) deliver();
        for (const auto& read : step.reads) framing_->queue(sock, read);
    }
    void socketDidReadMessage(ky::AsyncSocket&, const ky::Value&) override { deliver(); }

    std::atomic<std::uint64_t> delivered{0};
    // Waits until `count` frames arrived; false after kPatience.
    bool waitFor(std::uint64_t count) {
        const auto until = Clock::now() + kPatience;
        for (std::uint64_t seen = delivered.load(); seen < count; seen = delivered.load()) {
            if (Clock::now() > until) return false;
            delivered.wait(seen);  // woken by every delivery
        }
        return true;
    }
    void close() {
        if (connection_) connection_->disconnect();
    }

private:
    void deliver() {
        delivered.fetch_add(1);
        delivered.notify_all();
    }
    const bool framed_;
    ky::AsyncSocketPtr connection_;  // the delegate queue's
    std::shared_ptr<ky::MessageFraming> framing_;
};

std::string videoMessage(int width, int height) {
    const std::size_t size = static_cast<std::size_t>(width) * height * 3 / 2;
    ky::Value info;
    info.set(KYScreenShareVideoFrameWidthKey, width);
    info.set(KYScreenShareVideoFrameHeightKey, height);
    ky::Value header = ky::makeVideoHeader(info, size);
    header.set(KYScreenShareTokenKey, kToken);
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; i += 4096) payload[i] = static_cast<char>(i >> 12);
    return ky::buildFrameMessage(header, ky::Data::copy(payload)).bytes();
}

int dial(std::uint16_t port) {
    const int fd = ky::tools::connectToLoopback(port);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

struct Usage {
    double cpu = 0;  // seconds, user and system
    long faults = 0;
    long switches = 0;  // voluntary and involuntary context switches
    static Usage now() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_minflt, u.ru_nvcsw + u.ru_nivcsw};
    }
};

struct Case {
    const char* name;
    bool framed;
    bool freshBlocks;
    std::vector<double> latencies;  // microseconds
    double streamSeconds = 0, cpuSeconds = 0;
    long faults = 0, switches = 0;
    std::uint64_t streamed = 0;
};

// One round of `c`: a new connection, a warm-up, `frames` one at a time, then `frames` back to back.
bool runRound(Case& c, const std::string (&messages)[2], int frames) {
    auto queue = ky::ThreadSerialQueue::make("bench.host.socket");
    auto receiver = std::make_shared<Receiver>(c.framed);
    auto listener = ky::AsioSocket::make(receiver, queue);
    ky::Error error;
    if (!listener->acceptOnLoopback(0, &error)) return false;
    int fd = dial(listener->localPort());
    if (fd < 0) return false;
    std::uint64_t sent = 0;
    auto message = [&] { return messages[c.freshBlocks ? sent % 2 : 0]; };
    bool ok = true;
    for (int i = 0; ok && i < 10; ++i) ok = sendAll(fd, message()) && receiver->waitFor(++sent);
    for (int i = 0; ok && i < frames; ++i) {
        const auto start = Clock::now();
        ok = sendAll(fd, message()) && receiver->waitFor(++sent);
        c.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const Usage before = Usage::now();
    const auto start = Clock::now();
    std::thread sender([&, first = sent] {
        for (std::uint64_t i = first; i < first + static_cast<std::uint64_t>(frames); ++i)
            if (!sendAll(fd, messages[c.freshBlocks ? i % 2 : 0])) return;
    });
    ok = ok && receiver->waitFor(sent + static_cast<std::uint64_t>(frames));
    const auto end = Clock::now();
    const Usage after = Usage::now();
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    c.streamSeconds += std::chrono::duration<double>(end - start).count();
    c.cpuSeconds += after.cpu - before.cpu;
    c.faults += after.faults - before.faults;
    c.switches += after.switches - before.switches;
    c.streamed += static_cast<std::uint64_t>(frames);
    queue->sync([&] { receiver->close(); });
    listener->disconnect();
    queue->sync([] {});
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    const int frames = argc > 2 ? std::max(10, std::atoi(argv[2])) : 150;
    const std::string messages[2] = {videoMessage(1280, 720), videoMessage(1280, 724)};
    std::vector<Case> cases = {{"queue-driven, fresh blocks", false, true, {}},
                               {"queue-driven, pooled blocks", false, false, {}},
                               {"framed, fresh blocks", true, true, {}},
                               {"framed, pooled blocks", true, false, {}}};
    for (int r = 0; r < rounds; ++r)
        for (Case& c : cases)
            if (!runRound(c, messages, frames)) {
                std::fprintf(stderr, "round %d of '%s' failed\n", r, c.name);
                return 1;
            }
    std::printf("host receive path, 1280x720 I420 frames (%zu bytes), %d rounds x %d frames per case\n",
                messages[0].size(), rounds, frames);
    std::printf("%-30s %11s %11s %11s %9s %9s | ratios to the first: latency stream cpu switches\n", "case",
                "p50 lat us", "stream us/f", "cpu us/f", "faults/f", "switch/f");
    const Case& base = cases[0];
    auto perFrame = [](const Case& c, double total) { return total / static_cast<double>(c.streamed) * 1e6; };
    for (const Case& c : cases) {
        const double lat = median(c.latencies), stream = perFrame(c, c.streamSeconds),
                     cpu = perFrame(c, c.cpuSeconds);
        const double count = static_cast<double>(c.streamed);
        const double switches = static_cast<double>(c.switches) / count;
        const double baseSwitches = static_cast<double>(base.switches) / static_cast<double>(base.streamed);
        std::printf("%-30s %11.1f %11.1f %11.1f %9.2f %9.2f | %.2f %.2f %.2f %.2f\n", c.name, lat, stream,
                    cpu, static_cast<double>(c.faults) / count, switches, lat / median(base.latencies),
                    stream / perFrame(base, base.streamSeconds), cpu / perFrame(base, base.cpuSeconds),
                    switches / baseSwitches);
    }
    return 0;
}
