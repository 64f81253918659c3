// The video conversion against the bare libyuv calls it makes, on the same cold sources in one run:
// each case's NV12 input rotates over more frames than the last-level cache holds, as captured frames
// arrive. The "ratio" column is the library's time per frame over the bare calls', "faults" the minor page
// faults the library's conversions took per frame (its output blocks come back for reuse, so none in the
// steady state).

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenVideoReceiver.h"
#include "RepeatedByDefault.h"

namespace {

struct Case {
    int W, H;    // source
    int tw, th;  // target size; 0 x 0 leaves the source size
    int w, h;    // the output size the target gives
    std::string name() const {
        return std::to_string(W) + "x" + std::to_string(H) + "_to_" + std::to_string(w) + "x" +
               std::to_string(h);
    }
};

const Case kCases[] = {
    {1170, 2532, 720, 1280, 720, 1280},
    {1920, 1080, 1280, 720, 1280, 720},
    {1170, 2532, 0, 0, 1170, 2532},
};

// Distinct NV12 frames, together at least 64 MiB and never fewer than 16, so each one comes from memory.
class ColdFrames {
public:
    ColdFrames(int W, int H) {
        const std::size_t lumaBytes = static_cast<std::size_t>(W) * H;
        const std::size_t chromaBytes = static_cast<std::size_t>(W) * (H / 2);
        const std::size_t count = std::max<std::size_t>(16, (64u << 20) / (lumaBytes + chromaBytes) + 1);
        for (std::size_t f = 0; f < count; ++f) {
            std::vector<std::uint8_t> luma(lumaBytes), chroma(chromaBytes);
            for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<std::uint8_t>(i * 7 + f);
            for (std::size_t i = 0; i < chroma.size(); ++i) chroma[i] = static_cast<std::uint8_t>(i * 3 + f);
            ky::PixelBuffer view;
            view.lumaPlane = luma.data();
            view.lumaStride = static_cast<std::size_t>(W);
            view.chromaPlane = chroma.data();
            view.chromaStride = static_cast<std::size_t>(W);
            view.width = W;
            view.height = H;
            views_.push_back(view);
            planes_.push_back(std::move(luma));
            planes_.push_back(std::move(chroma));
        }
    }
    const ky::PixelBuffer& next() { return views_[next_++ % views_.size()]; }

private:
    std::vector<std::vector<std::uint8_t>> planes_;
    std::vector<ky::PixelBuffer> views_;
    std::size_t next_ = 0;
};

// The bare calls on packed buffers of their own, allocated once and reused.
class BareLibyuvCalls {
public:
    explicit BareLibyuvCalls(const Case& c)
        : c_(c),
          frame_(static_cast<std::size_t>(c.W) * c.H * 3 / 2),
          scaled_(static_cast<std::size_t>(c.w) * c.h * 3 / 2) {}
    void run(const ky::PixelBuffer& p) {
        std::uint8_t* const y = frame_.data();
        std::uint8_t* const u = y + c_.W * c_.H;
        std::uint8_t* const v = u + c_.W * c_.H / 4;
        libyuv::NV12ToI420(p.lumaPlane, static_cast<int>(p.lumaStride), p.chromaPlane,
                           static_cast<int>(p.chromaStride), y, c_.W, u, c_.W / 2, v, c_.W / 2, c_.W, c_.H);
        if (c_.w == c_.W && c_.h == c_.H) return;
        std::uint8_t* const sy = scaled_.data();
        std::uint8_t* const su = sy + c_.w * c_.h;
        std::uint8_t* const sv = su + c_.w * c_.h / 4;
        libyuv::I420Scale(y, c_.W, u, c_.W / 2, v, c_.W / 2, c_.W, c_.H, sy, c_.w, su, c_.w / 2, sv, c_.w / 2,
                          c_.w, c_.h, libyuv::kFilterNone);
    }

private:
    Case c_;
    std::vector<std::uint8_t> frame_, scaled_;
};

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Each iteration converts one frame with the library and the next with the bare calls, timing each, so
// that both sides of the ratio run on the same machine at the same moment. The reported time is the
// library's per frame (the CPU column covers both); "bare_ms" is the bare calls' and "ratio" the
// library's over theirs.
void conversion(benchmark::State& state, const Case& c) {
    using Clock = std::chrono::steady_clock;
    ColdFrames frames(c.W, c.H);
    BareLibyuvCalls bare(c);
    const ky::Size target{static_cast<double>(c.tw), static_cast<double>(c.th)};
    const ky::Value orientation(1);
    Clock::duration libraryTotal{}, bareTotal{};
    long libraryFaults = 0;
    for (auto _ : state) {
        const long faultsBefore = minorFaults();
        const Clock::time_point start = Clock::now();
        {
            ky::Data data;
            ky::Value info = KYSrceenVideoReceiver::createI420VideoFrameFromPixelBuffer(frames.next(), target,
                                                                                        orientation, &data);
            benchmark::DoNotOptimize(data.bytes());
            benchmark::DoNotOptimize(info);
        }  // the frame is dropped as a sent one would be
        const Clock::time_point converted = Clock::now();
        libraryFaults += minorFaults() - faultsBefore;
        bare.run(frames.next());
        benchmark::ClobberMemory();
        const Clock::time_point done = Clock::now();
        const auto library = converted - start;
        libraryTotal += library;
        bareTotal += done - converted;
        state.SetIterationTime(std::chrono::duration<double>(library).count());
    }
    const double bareSeconds = std::chrono::duration<double>(bareTotal).count();
    state.counters["bare_ms"] = benchmark::Counter(bareSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(libraryFaults), benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = std::chrono::duration<double>(libraryTotal).count() / bareSeconds;
}

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark(("Conversion/" + c.name()).c_str(), conversion, c)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return ky::bench::runRepeatedByDefault(argc, argv);
}
