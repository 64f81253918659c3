// What the statistics add per frame, against the per-frame work they ride on, both measured in one run:
//   broadcaster: the counts one sent frame moves (offered, the memory guard's reading kept, converted, the
//                message and its bytes, and the connection's write queued and completed) against the
//                frame's conversion, 1170 x 2532 NV12 to 720 x 1280 I420, from cold sources;
//   host:        the counts one frame message moves (the bytes of its two reads, their refusal check, the
//                frame and its latency into the window, with the clock's reading) against the reader's
//                work on it: the header line parsed and checked, the 1.4 MB payload taken in (copied from
//                cold memory, as the socket copies it from the kernel).
// Each iteration does the work, then the counting right after it, as the media path does, timing each
// alone; a pair of clock readings with nothing between them is timed as well and taken off the counting,
// so "count_ns" is the counting's own time per frame. "ride_us" is the work's, and "ratio" the counting's
// time over the work's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenVideoReceiver.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterCounters.h"
#include "RURedOvarazEda/Host/KYScreenShareHostCounters.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYFrameMessageReader.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RepeatedByDefault.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 1170, kScreenHeight = 2532;
constexpr int kWidth = 720, kHeight = 1280;
constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kWidth) * kHeight * 3 / 2;
// Sources together larger than the last-level cache, so each frame comes from memory.
constexpr std::size_t kColdBytes = 64u << 20;

double nanoseconds(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

// The time of the per-frame work, of the counting after it, and of two clock readings back to back.
struct Timings {
    Clock::duration ride{}, counting{}, clockPair{};

    template <typename Work, typename Count>
    void frame(Work&& work, Count&& count) {
        const Clock::time_point start = Clock::now();
        work();
        const Clock::time_point worked = Clock::now();
        count();
        const Clock::time_point counted = Clock::now();
        const Clock::time_point again = Clock::now();
        ride += worked - start;
        counting += counted - worked;
        clockPair += again - counted;
    }

    void report(benchmark::State& state) const {
        const double n = static_cast<double>(state.iterations());
        const double rideNs = nanoseconds(ride) / n;
        const double countNs = std::max(0.0, (nanoseconds(counting) - nanoseconds(clockPair)) / n);
        state.counters["ride_us"] = rideNs / 1e3;
        state.counters["count_ns"] = countNs;
        state.counters["ratio"] = countNs / rideNs;
    }
};

// Distinct NV12 screens, together at least kColdBytes.
class ColdScreens {
public:
    ColdScreens() {
        const std::size_t luma = static_cast<std::size_t>(kScreenWidth) * kScreenHeight, chroma = luma / 2;
        const std::size_t count = std::max<std::size_t>(16, kColdBytes / (luma + chroma) + 1);
        for (std::size_t f = 0; f < count; ++f) {
            auto& planes = planes_.emplace_back(luma + chroma);
            for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<std::uint8_t>(i * 7 + f);
            ky::PixelBuffer view;
            view.lumaPlane = planes.data();
            view.lumaStride = kScreenWidth;
            view.chromaPlane = planes.data() + luma;
            view.chromaStride = kScreenWidth;
            view.width = kScreenWidth;
            view.height = kScreenHeight;
            views_.push_back(view);
        }
    }
    const ky::PixelBuffer& next() { return views_[next_++ % views_.size()]; }

private:
    std::vector<std::vector<std::uint8_t>> planes_;
    std::vector<ky::PixelBuffer> views_;
    std::size_t next_ = 0;
};

void broadcaster(benchmark::State& state) {
    ColdScreens screens;
    ky::BroadcasterCounters counters;
    // The connection's own tally of writes queued and completed (KYScreenShareBroadcaster::Connection).
    std::atomic<std::uint64_t> writesQueued{0}, writesDone{0};
    const ky::Size target{kWidth, kHeight};
    const ky::Value orientation(1);
    ky::Data i420;
    ky::Value info;
    Timings timings;
    for (auto _ : state) {
        timings.frame(
            [&] {
                i420 = ky::Data();
                info = KYSrceenVideoReceiver::createI420VideoFrameFromPixelBuffer(screens.next(), target,
                                                                                  orientation, &i420);
                benchmark::DoNotOptimize(i420.bytes());
            },
            [&] {
                ky::BroadcasterCounters::add(counters.framesOffered);
                counters.resident(static_cast<std::int64_t>(i420.size()));
                ky::BroadcasterCounters::add(counters.framesConverted);
                ++writesQueued;
                counters.wrote(ky::BroadcasterCounters::Kind::Video, i420.size() + 200);
                ++writesDone;
            });
    }
    benchmark::DoNotOptimize(counters.snapshot());
    timings.report(state);
}

// One frame message as the host's reader gets it: the header line of a converted frame, then payloads
// from cold memory, taken into one reused block as the host's pooled payload blocks are.
struct FrameOnTheWire {
    ky::Data line;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(kFrameBytes);
    std::size_t next = 0;

    explicit FrameOnTheWire(const std::string& token) {
        ColdScreens screens;
        ky::Data i420;
        const ky::Value info = KYSrceenVideoReceiver::createI420VideoFrameFromPixelBuffer(
            screens.next(), ky::Size{kWidth, kHeight}, ky::Value(1), &i420);
        ky::Value header = ky::makeVideoHeader(info, i420.size());
        header.set(KYScreenShareTokenKey, ky::Value(token));
        line = ky::buildFrameMessage(header, ky::Data()).head;
        for (std::size_t f = 0; f < std::max<std::size_t>(16, kColdBytes / kFrameBytes + 1); ++f)
            payloads.emplace_back(i420.bytes(), i420.bytes() + i420.size());
    }
    ky::Data payload() {
        const auto& bytes = payloads[next++ % payloads.size()];
        std::memcpy(block.data(), bytes.data(), bytes.size());
        return ky::Data::takeWithRelease(block.data(), bytes.size(), [](std::uint8_t*) {});
    }
};

void host(benchmark::State& state) {
    const ky::PeerAdmission admission{std::string(32, '7'), false};
    FrameOnTheWire wire(admission.token);
    ky::FrameMessageReader reader;
    ky::HostCounters counters(ky::Platform::current().mediaClock);
    ky::Data payload;
    std::optional<ky::Value> message;
    ky::FrameMessageReader::Step headerStep, payloadStep;
    std::int64_t tag = reader.start().tag;
    Timings timings;
    for (auto _ : state) {
        timings.frame(
            [&] {
                headerStep = reader.didRead(wire.line, tag, admission);
                payload = wire.payload();
                payloadStep = reader.didRead(payload, headerStep.reads.at(0).tag, admission);
                tag = payloadStep.reads.at(0).tag;
                message = std::move(payloadStep.message);
                benchmark::DoNotOptimize(message);
            },
            [&] {
                ky::HostCounters::add(counters.bytesReceived, wire.line.size());
                counters.refused(headerStep.refused);
                ky::HostCounters::add(counters.bytesReceived, payload.size());
                counters.refused(payloadStep.refused);
                if (message) counters.videoFrame(*message);
            });
    }
    if (counters.snapshot().videoFramesReceived != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("the reader did not complete every frame message");
    timings.report(state);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("StatisticsCost/Broadcaster/1170x2532_to_720x1280", broadcaster)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("StatisticsCost/Host/720x1280", host)->Unit(benchmark::kMicrosecond);
    return ky::bench::runRepeatedByDefault(argc, argv);
}
