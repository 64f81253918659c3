// End-to-end cost of moving screen frames and audio between two processes on 127.0.0.1, against a floor
// that this program measures in the same run, interleaved with the library's runs.
//
// The parent process is the broadcaster, a forked child the host; each is pinned to a core of its own
// (--no-pin leaves them to the scheduler). For each case the NV12 sources rotate over at least 16
// frames and 64 MiB, more than the last-level cache holds.
//   floor:   bare libyuv calls into buffers of their own, then one writev of a header line and the payload
//            on a plain loopback TCP socket, read by a plain reader (the header through a buffer, the
//            payload straight into a reused one). The floor runs both ways: with the two calls NV12ToI420
//            and I420Scale, and with the fewer-pass calls (ScalePlane of the luma plane, SplitUVPlane of
//            the chroma plane, ScalePlane of U and of V), which give the same bytes.
//   library: what the broadcaster does with a frame that passed its gates (the memory guard's reading,
//            then its own sendVideoFrame: conversion, video header, frame message, a write on its asio
//            socket), the host's reader, and a host delegate.
// Both receivers touch every cache line of the payload and acknowledge each frame on a pipe; the sender
// keeps at most a few frames in flight by those acknowledgements.
//
// Unthrottled runs (CPU per frame) drive the broadcaster's send path below its gates: the frame-rate
// limiter lets at most 30 frames a second through, and the memory guard would shed every frame of a
// process that holds 64 MiB of sources. So the program calls sendVideoFrame, what sendVideoSampleBuffer
// calls once a frame has passed both, on the connection that the broadcaster made through the real
// handshake. Paced runs (30 and 60 frames a second, the same path) give the latency from the conversion's
// timestamp to the delegate's call. Audio goes through the real sample handler: one application and one
// microphone buffer every 23.2 ms, 44100 Hz resampled to 48000 Hz, into the host's ring, pulled 10 ms at
// a time by a thread of the host.
//
// Flags: --frames N (unthrottled frames per run, 100), --rounds N (runs of each kind, 9), --paced-frames N
// (per run, 60), --paced-rounds N (4), --audio-seconds S (5), --window N (frames in flight, 4), --no-pin.

#include <arpa/inet.h>
#include <fcntl.h>
#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenVideoReceiver.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareSampleHandler.h"
#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace {

// ---- Small tools ----

std::int64_t nowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
std::int64_t threadCpuNs() {
    return nowNs(CLOCK_THREAD_CPUTIME_ID);
}
// What the whole process has used: CPU time, page faults (fresh pages taken for a frame show up here)
// and context switches (each hand-over between threads that sleep shows up here).
struct Usage {
    std::int64_t cpuNs = 0;
    std::int64_t faults = 0;
    std::int64_t switches = 0;

    static Usage now() {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        return {nowNs(CLOCK_PROCESS_CPUTIME_ID), r.ru_minflt, r.ru_nvcsw + r.ru_nivcsw};
    }
    Usage operator-(const Usage& o) const {
        return {cpuNs - o.cpuNs, faults - o.faults, switches - o.switches};
    }
};
// The media clock both processes read (CLOCK_MONOTONIC), in milliseconds as the video timestamp.
double mediaMs() {
    return ky::Platform::current().clock().now() * 1000.0;
}
void sleepUntil(std::int64_t monotonicNs) {
    const timespec at{static_cast<time_t>(monotonicNs / 1000000000),
                      static_cast<long>(monotonicNs % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "EndToEndBenchmark: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// Lines over a pipe, each read bounded in time.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    std::string next(int timeoutMs = 30000) {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) fail("no reply from the other process");
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) fail("the other process went away");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

void writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("pipe write failed");
}

// One byte of every cache line, as a consumer of the frame reads it.
std::uint32_t touch(const std::uint8_t* bytes, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; i += 64) sum += bytes[i];
    return sum;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)))];
}
double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

// The first two cores this process may run on; the same core twice when there is only one.
std::pair<int, int> twoCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c)
            if (CPU_ISSET(c, &set)) cores.push_back(c);
    if (cores.empty()) return {-1, -1};
    return {cores.front(), cores.back()};
}
void pinTo(int core) {
    if (core < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof set, &set);  // threads made later inherit it
}

// ---- What the receiver reports for one run ----

struct ReceiverRun {
    std::uint64_t frames = 0;
    std::uint64_t wrongSize = 0;
    Usage used;  // from the first delivery to the last
    std::vector<double> latenciesMs;

    std::string encode() const {
        std::ostringstream out;
        out << frames << ' ' << wrongSize << ' ' << used.cpuNs << ' ' << used.faults << ' ' << used.switches;
        for (double l : latenciesMs) out << ' ' << l;
        return out.str();
    }
    static ReceiverRun decode(const std::string& line) {
        ReceiverRun r;
        std::istringstream in(line);
        if (!(in >> r.frames >> r.wrongSize >> r.used.cpuNs >> r.used.faults >> r.used.switches))
            fail("bad receiver report: " + line);
        for (double l = 0; in >> l;) r.latenciesMs.push_back(l);
        return r;
    }
    double perFrame(std::int64_t total) const {
        return frames > 1 ? static_cast<double>(total) / static_cast<double>(frames - 1) : NAN;
    }
    double cpuPerFrameMs() const { return perFrame(used.cpuNs) / 1e6; }
};

// One run's deliveries, from whichever thread delivers.
class Deliveries {
public:
    void begin(std::uint64_t expected, std::size_t payloadSize, int ackFd) {
        std::lock_guard lock(mutex_);
        expected_ = expected;
        payloadSize_ = payloadSize;
        ackFd_ = ackFd;
        run_ = {};
        first_ = last_ = {};
    }
    // A frame has arrived whole; `timestampMs` is its conversion's time.
    void frame(const std::uint8_t* bytes, std::size_t size, double timestampMs) {
        const double latency = mediaMs() - timestampMs;
        sink_ += touch(bytes, size);
        const Usage now = Usage::now();
        bool done = false;
        int ackFd = -1;
        {
            std::lock_guard lock(mutex_);
            if (run_.frames == 0) first_ = now;
            last_ = now;
            ++run_.frames;
            if (size != payloadSize_) ++run_.wrongSize;
            run_.latenciesMs.push_back(latency);
            done = run_.frames == expected_;
            ackFd = ackFd_;
        }
        const char ack = 'a';
        if (ackFd >= 0 && write(ackFd, &ack, 1) != 1) fail("ack write failed");
        if (done) finished_.notify_all();
    }
    // Waits, bounded, until the expected frames are in.
    ReceiverRun finish() {
        std::unique_lock lock(mutex_);
        finished_.wait_for(lock, std::chrono::seconds(60), [&] { return run_.frames >= expected_; });
        ReceiverRun r = run_;
        r.used = last_ - first_;
        return r;
    }

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    std::uint64_t expected_ = 0;
    std::size_t payloadSize_ = 0;
    int ackFd_ = -1;
    ReceiverRun run_;
    Usage first_, last_;
    std::uint32_t sink_ = 0;  // delivery thread only
};

// ---- The floor's plain transport ----

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

int plainListener(std::uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("plain listener failed");
    *port = ntohs(address.sin_port);
    return fd;
}

int plainConnect(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("plain connect failed");
    const int on = 1;  // as the library's socket: each message is one gather write
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Reads `frames` messages of one connection: the header line through a 64 KiB buffer, the payload first
// from what the buffer holds, then straight into a payload buffer that is reused.
void plainRead(int listener, std::uint64_t frames, std::size_t payloadSize, Deliveries& deliveries) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail("plain accept failed");
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::vector<std::uint8_t> payload(payloadSize);
    std::size_t begin = 0, end = 0;
    for (std::uint64_t f = 0; f < frames; ++f) {
        const std::uint8_t* newline = nullptr;
        while (!(newline = static_cast<const std::uint8_t*>(
                     std::memchr(buffer.data() + begin, '\n', end - begin)))) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
            const ssize_t n = recv(fd, buffer.data() + end, buffer.size() - end, 0);
            if (n <= 0) fail("plain read failed");
            end += static_cast<std::size_t>(n);
        }
        const std::string_view line(reinterpret_cast<const char*>(buffer.data() + begin),
                                    static_cast<std::size_t>(newline - buffer.data()) - begin);
        const auto at = line.find("\"timestamp\":");
        const double timestamp =
            at == std::string_view::npos ? NAN : std::strtod(line.data() + at + 12, nullptr);
        begin = static_cast<std::size_t>(newline - buffer.data()) + 1;
        const std::size_t buffered = std::min(end - begin, payloadSize);
        std::memcpy(payload.data(), buffer.data() + begin, buffered);
        begin += buffered;
        for (std::size_t have = buffered; have < payloadSize;) {
            const ssize_t n = recv(fd, payload.data() + have, payloadSize - have, MSG_WAITALL);
            if (n <= 0) fail("plain read failed");
            have += static_cast<std::size_t>(n);
        }
        deliveries.frame(payload.data(), payloadSize, timestamp);
    }
    close(fd);
}

// ---- The host process ----

constexpr std::size_t kPullBytes = 1920;  // 10 ms of 48 kHz 16-bit stereo

int runHost(const std::string& appGroup, int controlFd, int resultFd, int ackFd) {
    Deliveries deliveries;
    std::uint16_t plainPort = 0;
    const int listener = plainListener(&plainPort);

    auto delegate = std::make_shared<KYScreenShareHostDelegate>();
    delegate->onReceiveVideoFrameInfo = [&deliveries](const ky::Value& info) {
        const ky::Data& data = info[KYScreenShareVideoFrameDataKey].dataValue();
        deliveries.frame(data.bytes(), data.size(), info[KYScreenShareVideoFrameTimestampKey].doubleValue());
    };
    auto options = std::make_shared<KYScreenShareHostOptions>();
    options->appGroup = appGroup;
    options->delegate.store(delegate);
    auto host = KYScreenShareHost::sharedInstance();
    host->setupScreenshareOptions(options);
    writeLine(resultFd, "ready " + std::to_string(plainPort));

    LineReader control(controlFd);
    for (;;) {
        std::istringstream command(control.next(300000));
        std::string kind;
        std::uint64_t count = 0;
        std::size_t payloadSize = 0;
        command >> kind >> count >> payloadSize;
        if (kind == "plain" || kind == "library") {
            deliveries.begin(count, payloadSize, ackFd);
            writeLine(resultFd, "ok");
            if (kind == "plain") plainRead(listener, count, payloadSize, deliveries);
            writeLine(resultFd, deliveries.finish().encode());
        } else if (kind == "audio") {
            // `count` seconds of 10 ms pulls, on a thread as the media engine's.
            writeLine(resultFd, "ok");
            const Usage before = Usage::now();
            std::uint64_t full = 0;
            std::thread engine([&] {
                std::vector<std::uint8_t> block(kPullBytes);
                const std::int64_t start = nowNs(CLOCK_MONOTONIC);
                for (std::uint64_t i = 1; i <= count * 100; ++i) {
                    sleepUntil(start + static_cast<std::int64_t>(i) * 10000000);
                    std::uint8_t* into = block.data();
                    std::int32_t rate = 0, channels = 0;
                    if (host->pullAudioData(&into, static_cast<std::int32_t>(block.size()), &rate, &channels))
                        ++full;
                }
            });
            engine.join();
            writeLine(resultFd, std::to_string((Usage::now() - before).cpuNs) + " " + std::to_string(full));
        } else {
            break;
        }
    }
    close(listener);
    return 0;
}

// ---- The broadcaster process ----

struct Case {
    int W, H;
    std::size_t stride;  // bytes per row of both planes
    int w, h;            // the target, which is also the output size here
};

// Distinct NV12 frames, at least 16 and 64 MiB together.
class ColdFrames {
public:
    explicit ColdFrames(const Case& c) {
        const std::size_t lumaBytes = c.stride * static_cast<std::size_t>(c.H);
        const std::size_t chromaBytes = c.stride * static_cast<std::size_t>(c.H / 2);
        const std::size_t count = std::max<std::size_t>(16, (64u << 20) / (lumaBytes + chromaBytes) + 1);
        planes_.resize(count);
        for (std::size_t f = 0; f < count; ++f) {
            std::vector<std::uint8_t>& p = planes_[f];
            p.resize(lumaBytes + chromaBytes);
            for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + f * 13);
            ky::PixelBuffer view;
            view.lumaPlane = p.data();
            view.lumaStride = c.stride;
            view.chromaPlane = p.data() + lumaBytes;
            view.chromaStride = c.stride;
            view.width = c.W;
            view.height = c.H;
            views_.push_back(view);
        }
    }
    const ky::PixelBuffer& next() { return views_[next_++ % views_.size()]; }
    std::size_t count() const { return views_.size(); }

private:
    std::vector<std::vector<std::uint8_t>> planes_;
    std::vector<ky::PixelBuffer> views_;
    std::size_t next_ = 0;
};

// The floor's two ways of converting a frame: the two libyuv calls NV12ToI420 and I420Scale, or the
// fewer-pass calls the library makes for a scaled frame (the luma plane scaled straight from the source,
// the chroma plane split, then its two planes scaled), which give the same bytes.
enum class Conversion { TwoCalls, FewerPasses };

// The floor's sender: the bare calls into buffers allocated once, a header line as long as the library's,
// one writev.
class FloorSender {
public:
    FloorSender(const Case& c, std::size_t headerSize)
        : c_(c),
          frame_(static_cast<std::size_t>(c.W) * c.H * 3 / 2),
          scaled_(static_cast<std::size_t>(c.w) * c.h * 3 / 2) {
        header_ = "{\"timestamp\":";
        stamp_ = header_.size();
        header_.resize(std::max(headerSize, stamp_ + 40), ' ');
        header_.replace(header_.size() - 3, 3, "}\r\n");
    }
    std::size_t payloadSize() const { return scaled_.size(); }

    // Returns the thread CPU time of the libyuv calls.
    std::int64_t send(int fd, const ky::PixelBuffer& p, Conversion conversion) {
        const std::int64_t cpu0 = threadCpuNs();
        std::uint8_t* const sy = scaled_.data();
        std::uint8_t* const su = sy + c_.w * c_.h;
        std::uint8_t* const sv = su + c_.w * c_.h / 4;
        std::uint8_t* const y = frame_.data();
        std::uint8_t* const u = y + c_.W * c_.H;
        std::uint8_t* const v = u + c_.W * c_.H / 4;
        const int lumaStride = static_cast<int>(p.lumaStride);
        const int chromaStride = static_cast<int>(p.chromaStride);
        if (conversion == Conversion::TwoCalls) {
            libyuv::NV12ToI420(p.lumaPlane, lumaStride, p.chromaPlane, chromaStride, y, c_.W, u, c_.W / 2, v,
                               c_.W / 2, c_.W, c_.H);
            libyuv::I420Scale(y, c_.W, u, c_.W / 2, v, c_.W / 2, c_.W, c_.H, sy, c_.w, su, c_.w / 2, sv,
                              c_.w / 2, c_.w, c_.h, libyuv::kFilterNone);
        } else {
            libyuv::ScalePlane(p.lumaPlane, lumaStride, c_.W, c_.H, sy, c_.w, c_.w, c_.h,
                               libyuv::kFilterNone);
            libyuv::SplitUVPlane(p.chromaPlane, chromaStride, u, c_.W / 2, v, c_.W / 2, c_.W / 2, c_.H / 2);
            libyuv::ScalePlane(u, c_.W / 2, c_.W / 2, c_.H / 2, su, c_.w / 2, c_.w / 2, c_.h / 2,
                               libyuv::kFilterNone);
            libyuv::ScalePlane(v, c_.W / 2, c_.W / 2, c_.H / 2, sv, c_.w / 2, c_.w / 2, c_.h / 2,
                               libyuv::kFilterNone);
        }
        const std::int64_t converted = threadCpuNs() - cpu0;

        char stamp[32];
        const int n = std::snprintf(stamp, sizeof stamp, "%.3f", mediaMs());
        header_.replace(stamp_, static_cast<std::size_t>(n), stamp, static_cast<std::size_t>(n));
        iovec parts[2] = {{header_.data(), header_.size()}, {scaled_.data(), scaled_.size()}};
        for (int index = 0; index < 2;) {
            const ssize_t sent = writev(fd, parts + index, 2 - index);
            if (sent <= 0) fail("plain write failed");
            for (auto done = static_cast<std::size_t>(sent); done > 0 && index < 2;) {
                const std::size_t part = std::min(done, parts[index].iov_len);
                parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + part;
                parts[index].iov_len -= part;
                done -= part;
                if (parts[index].iov_len == 0) ++index;
            }
        }
        return converted;
    }

private:
    Case c_;
    std::vector<std::uint8_t> frame_, scaled_;
    std::string header_;
    std::size_t stamp_ = 0;
};

// What the broadcaster does with a frame that passed its memory guard and limiter: the guard's reading,
// then the broadcaster's own sendVideoFrame on the connection it made, at the case's target size.
class LibrarySender {
public:
    LibrarySender(std::shared_ptr<KYScreenShareBroadcaster> broadcaster, const Case& c)
        : broadcaster_(std::move(broadcaster)) {
        broadcaster_->options()->setTargetFrameSize({static_cast<double>(c.w), static_cast<double>(c.h)});
    }
    // The header line's length the library sends for `p`, for the floor to send as many bytes.
    std::size_t headerSize(const ky::PixelBuffer& p) const {
        ky::Data i420;
        const ky::Value info = KYSrceenVideoReceiver::createI420VideoFrameFromPixelBuffer(
            p, broadcaster_->options()->targetFrameSize(), kOrientation, &i420);
        ky::Value header = ky::makeVideoHeader(info, i420.size());
        const ky::Value token = broadcaster_->userDefaults()->objectForKey(KYScreenShareTokenKey);
        if (token.isString()) header.set(KYScreenShareTokenKey, token);
        return ky::buildFrameMessage(header, std::move(i420)).head.size();
    }
    void send(const ky::PixelBuffer& p) {
        (void)broadcaster_->getCurUsedMemory();  // the memory guard's one reading per frame
        broadcaster_->sendVideoFrame(p, kOrientation);
    }

private:
    inline static const std::optional<ky::Value> kOrientation{ky::Value(1)};
    std::shared_ptr<KYScreenShareBroadcaster> broadcaster_;
};

// The host's acknowledgements: at most `window` frames in flight.
class AckWindow {
public:
    AckWindow(int fd, std::uint64_t window) : fd_(fd), window_(window) {}
    void beforeSend() {
        while (sent_ - acked_ >= window_) take();
        ++sent_;
    }
    void drain() {
        while (acked_ < sent_) take();
    }

private:
    void take() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) fail("frames stopped arriving");
        char acks[256];
        const ssize_t n = read(fd_, acks, std::min<std::uint64_t>(sizeof acks, sent_ - acked_));
        if (n <= 0) fail("ack pipe closed");
        acked_ += static_cast<std::uint64_t>(n);
    }
    int fd_;
    std::uint64_t window_;
    std::uint64_t sent_ = 0, acked_ = 0;
};

struct Options {
    std::uint64_t frames = 100;
    std::uint64_t rounds = 9;
    std::uint64_t pacedFrames = 60;
    std::uint64_t pacedRounds = 4;
    std::uint64_t audioSeconds = 5;
    std::uint64_t window = 4;
    bool pin = true;
};

// The three paths a run takes: the floor with either conversion, or the library.
enum class Path { TwoCallFloor, FewerPassFloor, Library };
constexpr Path kPaths[] = {Path::TwoCallFloor, Path::FewerPassFloor, Path::Library};

struct SenderRun {
    std::uint64_t frames = 0;
    Usage used;
    std::int64_t convertingNs = 0;  // floor: the bare calls alone
    ReceiverRun receiver;

    double perFrame(std::int64_t total) const {
        return static_cast<double>(total) / static_cast<double>(frames);
    }
    double cpuPerFrameMs() const { return perFrame(used.cpuNs) / 1e6; }
};

class Broadcaster {
public:
    Broadcaster(int controlFd, LineReader& results, int ackFd, std::uint16_t plainPort,
                const Options& options)
        : controlFd_(controlFd), results_(results), ackFd_(ackFd), plainPort_(plainPort), options_(options) {}

    // One run of `count` frames on one path; `fps` 0 is unthrottled.
    SenderRun run(Path path, ColdFrames& frames, FloorSender& plain, LibrarySender& library,
                  std::uint64_t count, double fps) {
        const bool floor = path != Path::Library;
        const Conversion conversion =
            path == Path::TwoCallFloor ? Conversion::TwoCalls : Conversion::FewerPasses;
        writeLine(controlFd_, std::string(floor ? "plain " : "library ") + std::to_string(count) + " " +
                                  std::to_string(plain.payloadSize()));
        if (results_.next() != "ok") fail("host refused the run");
        const int fd = floor ? plainConnect(plainPort_) : -1;
        AckWindow acks(ackFd_, options_.window);
        SenderRun r;
        r.frames = count;
        const Usage before = Usage::now();
        const std::int64_t wall0 = nowNs(CLOCK_MONOTONIC);
        const auto period = fps > 0 ? static_cast<std::int64_t>(1e9 / fps) : 0;
        for (std::uint64_t f = 0; f < count; ++f) {
            if (period) sleepUntil(wall0 + static_cast<std::int64_t>(f) * period);
            acks.beforeSend();
            if (floor)
                r.convertingNs += plain.send(fd, frames.next(), conversion);
            else
                library.send(frames.next());
        }
        acks.drain();
        r.used = Usage::now() - before;
        r.receiver = ReceiverRun::decode(results_.next());
        if (fd >= 0) close(fd);
        if (r.receiver.frames != count || r.receiver.wrongSize != 0)
            fail(std::string("frames lost or of the wrong size on the ") + (floor ? "floor's" : "library's") +
                 " path");
        return r;
    }

    void audio(std::uint64_t seconds) {
        // One second of 1024-frame buffers at 44100 Hz, made before the clock starts: big-endian stereo
        // application audio (a 1 kHz tone), little-endian mono microphone audio (440 Hz).
        constexpr std::size_t kFrames = 1024;
        constexpr std::size_t kBuffers = 43;
        std::vector<std::vector<std::uint8_t>> app(kBuffers, std::vector<std::uint8_t>(kFrames * 4));
        std::vector<std::vector<std::uint8_t>> mic(kBuffers, std::vector<std::uint8_t>(kFrames * 2));
        for (std::size_t b = 0; b < kBuffers; ++b)
            for (std::size_t i = 0; i < kFrames; ++i) {
                const double t = static_cast<double>(b * kFrames + i) / 44100;
                const auto a = static_cast<std::uint16_t>(
                    static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * t)));
                const auto m = static_cast<std::int16_t>(4000 * std::sin(2 * std::numbers::pi * 440 * t));
                app[b][4 * i] = app[b][4 * i + 2] = static_cast<std::uint8_t>(a >> 8);
                app[b][4 * i + 1] = app[b][4 * i + 3] = static_cast<std::uint8_t>(a & 0xff);
                std::memcpy(&mic[b][2 * i], &m, 2);
            }
        writeLine(controlFd_, "audio " + std::to_string(seconds));
        if (results_.next() != "ok") fail("host refused the audio run");

        auto handler = KYScreenShareSampleHandler::sharedInstance();
        const auto pushes = static_cast<std::uint64_t>(static_cast<double>(seconds) * 44100 / kFrames);
        const Usage before = Usage::now();
        const std::int64_t thread0 = threadCpuNs();
        std::int64_t pushNs = 0;  // thread CPU inside processSampleBuffer: the pacing's sleeps left out
        const std::int64_t wall0 = nowNs(CLOCK_MONOTONIC);
        for (std::uint64_t n = 0; n < pushes; ++n) {
            sleepUntil(wall0 + static_cast<std::int64_t>(static_cast<double>(n * kFrames) / 44100 * 1e9));
            ky::SampleBuffer micBuffer;
            micBuffer.audio = ky::AudioBuffer{mic[n % kBuffers].data(), mic[n % kBuffers].size(),
                                              ky::AudioStreamDescription{44100, 0, 1, 16}};
            const std::int64_t push0 = threadCpuNs();
            handler->processSampleBuffer(micBuffer, ky::RPSampleBufferTypeAudioMic);
            ky::SampleBuffer appBuffer;
            appBuffer.audio =
                ky::AudioBuffer{app[n % kBuffers].data(), app[n % kBuffers].size(),
                                ky::AudioStreamDescription{44100, ky::kAudioFormatFlagIsBigEndian, 2, 16}};
            handler->processSampleBuffer(appBuffer, ky::RPSampleBufferTypeAudioApp);
            pushNs += threadCpuNs() - push0;
        }
        const double senderCpuMs = static_cast<double>((Usage::now() - before).cpuNs) / 1e6;
        const double threadCpuMs = static_cast<double>(threadCpuNs() - thread0) / 1e6;
        std::istringstream reply(results_.next(static_cast<int>(seconds) * 1000 + 30000));
        long long hostCpuNs = 0;
        unsigned long long full = 0;
        reply >> hostCpuNs >> full;
        const double audioSeconds = static_cast<double>(pushes * kFrames) / 44100;
        const double hostCpuMs = static_cast<double>(hostCpuNs) / 1e6;
        std::printf(
            "\nAudio, %.1f s: an application push (1024 frames, 44100 Hz stereo) with a microphone push "
            "every\n"
            "23.2 ms, resampled to 48000 Hz, mixed, sent, stored in the host's ring, pulled every 10 ms\n",
            audioSeconds);
        std::printf("  %-38s %8.3f ms  (%.3f %% of a core)\n", "broadcaster CPU per second of audio",
                    senderCpuMs / audioSeconds, senderCpuMs / audioSeconds / 10);
        std::printf("  %-38s %8.3f ms\n", "  of which the pushes (calling thread)",
                    static_cast<double>(pushNs) / 1e6 / audioSeconds);
        std::printf("  %-38s %8.3f ms\n", "  of which the pacing's sleeps",
                    (threadCpuMs - static_cast<double>(pushNs) / 1e6) / audioSeconds);
        std::printf("  %-38s %8.3f ms\n", "  of which the other threads (socket)",
                    (senderCpuMs - threadCpuMs) / audioSeconds);
        std::printf("  %-38s %8.3f ms  (%.3f %% of a core)\n", "host CPU per second of audio, pulls too",
                    hostCpuMs / audioSeconds, hostCpuMs / audioSeconds / 10);
        std::printf("  %-38s %8llu of %llu\n", "pulls that found a whole 10 ms block", full,
                    static_cast<unsigned long long>(seconds * 100));
    }

    void quit() { writeLine(controlFd_, "quit"); }

private:
    int controlFd_;
    LineReader& results_;
    int ackFd_;
    std::uint16_t plainPort_;
    Options options_;
};

// One figure of the three paths, with the library's ratio to each floor; the target is for the ratio to
// the two-call floor.
void printRow(const char* what, double twoCalls, double fewerPasses, double library, double target) {
    const double ratio = library / twoCalls;
    std::printf("  %-36s %9.3f %9.3f %9.3f", what, twoCalls, fewerPasses, library);
    if (twoCalls > 0)
        std::printf(" %7.3f", ratio);
    else
        std::printf(" %7s", "");
    if (fewerPasses > 0)
        std::printf(" %7.3f", library / fewerPasses);
    else
        std::printf(" %7s", "");
    if (target > 0)
        std::printf("   <= %.2f %s", target, std::isfinite(ratio) && ratio <= target ? "met" : "MISSED");
    else if (target == 0)
        std::printf("   == 0 %s", library == 0 ? "met" : "MISSED");
    std::printf("\n");
}

void runCase(Broadcaster& b, const Case& c, const std::shared_ptr<KYScreenShareBroadcaster>& broadcaster,
             const Options& o) {
    ColdFrames frames(c);
    LibrarySender library(broadcaster, c);
    FloorSender plain(c, library.headerSize(frames.next()));
    std::printf("\n%dx%d (stride %zu) -> %dx%d: %zu cold source frames, %zu payload bytes\n", c.W, c.H,
                c.stride, c.w, c.h, frames.count(), plain.payloadSize());

    // Warm-up: the allocators settle on their thresholds, the connections on their windows.
    for (const Path path : kPaths) b.run(path, frames, plain, library, 32, 0);

    // Unthrottled, interleaved: each round runs every path, each round starting with the next one.
    std::vector<SenderRun> runs[3];
    auto index = [](Path path) { return static_cast<std::size_t>(path); };
    for (std::uint64_t round = 0; round < o.rounds; ++round)
        for (std::size_t k = 0; k < 3; ++k) {
            const Path path = kPaths[(round + k) % 3];
            runs[index(path)].push_back(b.run(path, frames, plain, library, o.frames, 0));
        }
    auto medianOf = [](const std::vector<SenderRun>& rs, auto figure) {
        std::vector<double> values;
        for (const SenderRun& r : rs) values.push_back(figure(r));
        return median(values);
    };
    auto row = [&](const char* what, auto figure, double target) {
        printRow(what, medianOf(runs[0], figure), medianOf(runs[1], figure), medianOf(runs[2], figure),
                 target);
    };
    std::printf("  %-36s %9s %9s %9s %7s %7s   %s\n", "unthrottled, median of rounds", "2 calls", "fewer",
                "library", "/2calls", "/fewer", "target");
    row(
        "sender CPU per frame (ms)", [](const SenderRun& r) { return r.cpuPerFrameMs(); }, 0.85);
    row(
        "receiver CPU per frame (ms)", [](const SenderRun& r) { return r.receiver.cpuPerFrameMs(); }, 1.05);
    auto bare = [](const SenderRun& r) { return r.perFrame(r.convertingNs) / 1e6; };
    auto cpu = [](const SenderRun& r) { return r.cpuPerFrameMs(); };
    std::printf("  %-36s %9.3f %9.3f\n", "  floor sender: the libyuv calls (ms)", medianOf(runs[0], bare),
                medianOf(runs[1], bare));
    std::printf("  %-36s %9.3f %9.3f\n", "  floor sender: writev, the rest (ms)",
                medianOf(runs[0], cpu) - medianOf(runs[0], bare),
                medianOf(runs[1], cpu) - medianOf(runs[1], bare));
    row(
        "sender page faults per frame", [](const SenderRun& r) { return r.perFrame(r.used.faults); }, 0);
    row(
        "receiver page faults per frame",
        [](const SenderRun& r) { return r.receiver.perFrame(r.receiver.used.faults); }, -1);
    row(
        "sender context switches per frame", [](const SenderRun& r) { return r.perFrame(r.used.switches); },
        -1);
    row(
        "receiver context switches per frame",
        [](const SenderRun& r) { return r.receiver.perFrame(r.receiver.used.switches); }, -1);

    for (const double fps : {30.0, 60.0}) {
        std::vector<double> latencies[3], senderCpu[3], receiverCpu[3];
        for (std::uint64_t round = 0; round < o.pacedRounds; ++round)
            for (std::size_t k = 0; k < 3; ++k) {
                const Path path = kPaths[(round + k) % 3];
                const SenderRun r = b.run(path, frames, plain, library, o.pacedFrames, fps);
                const std::size_t i = index(path);
                latencies[i].insert(latencies[i].end(), r.receiver.latenciesMs.begin(),
                                    r.receiver.latenciesMs.end());
                senderCpu[i].push_back(r.cpuPerFrameMs());
                receiverCpu[i].push_back(r.receiver.cpuPerFrameMs());
            }
        std::printf("  %.0f frames per second, %llu frames each\n", fps,
                    static_cast<unsigned long long>(o.pacedFrames * o.pacedRounds));
        printRow("latency p50 (ms)", percentile(latencies[0], 0.5), percentile(latencies[1], 0.5),
                 percentile(latencies[2], 0.5), 1.10);
        printRow("latency p99 (ms)", percentile(latencies[0], 0.99), percentile(latencies[1], 0.99),
                 percentile(latencies[2], 0.99), -1);
        printRow("sender CPU per frame (ms)", median(senderCpu[0]), median(senderCpu[1]),
                 median(senderCpu[2]), -1);
        printRow("receiver CPU per frame (ms)", median(receiverCpu[0]), median(receiverCpu[1]),
                 median(receiverCpu[2]), -1);
    }
}

std::uint64_t flag(int argc, char** argv, const char* name, std::uint64_t fallback, std::uint64_t least) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::max<std::uint64_t>(least, std::strtoull(argv[i + 1], nullptr, 10));
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.frames = flag(argc, argv, "--frames", o.frames, 2);
    o.rounds = flag(argc, argv, "--rounds", o.rounds, 1);
    o.pacedFrames = flag(argc, argv, "--paced-frames", o.pacedFrames, 2);
    o.pacedRounds = flag(argc, argv, "--paced-rounds", o.pacedRounds, 1);
    o.audioSeconds = flag(argc, argv, "--audio-seconds", o.audioSeconds, 1);
    o.window = flag(argc, argv, "--window", o.window, 1);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--no-pin") == 0) o.pin = false;

    // Notifications reach every process of the user that observes them: a runtime folder of this run's
    // own keeps its two processes apart from any other broadcast on the machine.
    char runtime[] = "/tmp/ky-e2e-bench-XXXXXX";
    if (!mkdtemp(runtime) || setenv("XDG_RUNTIME_DIR", runtime, 1) != 0) fail("no private runtime folder");

    int control[2], result[2], ack[2];
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0)
        fail("pipes failed");
    const std::string appGroup = "group.bench.e2e." + std::to_string(getpid());
    const auto [senderCore, hostCore] = o.pin ? twoCores() : std::pair{-1, -1};
    std::fflush(stdout);
    // Forked before this process starts a single thread, so that the host is a whole process.
    const pid_t child = fork();
    if (child < 0) fail("fork failed");
    if (child == 0) {
        close(control[1]);
        close(result[0]);
        close(ack[0]);
        pinTo(hostCore);
        std::_Exit(runHost(appGroup, control[0], result[1], ack[1]));
    }
    close(control[0]);
    close(result[1]);
    close(ack[1]);
    pinTo(senderCore);

    LineReader results(result[0]);
    std::istringstream ready(results.next());
    std::string word;
    unsigned plainPort = 0;
    ready >> word >> plainPort;
    if (word != "ready") fail("host did not start");

    auto options = std::make_shared<KYScreenShareBroadcasterOptions>();
    options->appGroup = appGroup;
    options->needAudioSampleBuffer = true;
    options->needMicAudioSampleBuffer = true;
    options->desiredSampleRate = 48000;
    auto handler = KYScreenShareSampleHandler::sharedInstance();
    handler->broadcastStartedWithSetupInfo(options);
    auto broadcaster = std::dynamic_pointer_cast<KYScreenShareBroadcaster>(handler->broadcaster());
    auto connected = [&] {
        return broadcaster && broadcaster->serverSocket() && broadcaster->serverSocket()->isConnected();
    };
    for (int i = 0; i < 1000 && !connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!connected()) fail("the broadcaster did not connect to the host");

    std::printf(
        "End-to-end benchmark, one run. Ratios are library / floor. Unthrottled: %llu rounds of %llu frames\n"
        "per path, at most %llu in flight; paced: %llu rounds of %llu frames per path and rate. %s\n",
        static_cast<unsigned long long>(o.rounds), static_cast<unsigned long long>(o.frames),
        static_cast<unsigned long long>(o.window), static_cast<unsigned long long>(o.pacedRounds),
        static_cast<unsigned long long>(o.pacedFrames),
        senderCore >= 0 ? ("Broadcaster on core " + std::to_string(senderCore) + ", host on core " +
                           std::to_string(hostCore) + ".")
                              .c_str()
                        : "Not pinned.");
    Broadcaster b(control[1], results, ack[0], static_cast<std::uint16_t>(plainPort), o);
    const Case cases[] = {{1170, 2532, 1216, 720, 1280}, {1920, 1080, 1920, 1280, 720}};
    for (const Case& c : cases) runCase(b, c, broadcaster, o);
    // A broadcast with video has its memory baseline from the first frame, and from then on the memory
    // guard reads the resident memory for every audio buffer; the frames above went below the gates.
    broadcaster->evenlyMem_ = broadcaster->getCurUsedMemory();
    b.audio(o.audioSeconds);

    b.quit();
    handler->broadcastFinished();
    int status = 0;
    for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    return 0;
}
