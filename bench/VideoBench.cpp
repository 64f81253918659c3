// The video conversion against the bare libyuv calls it makes and against the touch floor (each source
// row it samples copied once, the output written once), on the same cold sources in one run: each case's
// NV12 input rotates over more frames than the last-level cache holds, as captured frames arrive. The
// "ratio" column is the library's time per frame over the bare calls', "touch_ratio" over the touch
// floor's, "faults" the minor page faults the library's conversions took per frame (its output blocks
// come back for reuse, so none in the steady state).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RURedOvarazEda/Broadcast/KYScreen/KYPointKernel.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenVideoReceiver.h"
#include "RepeatedByDefault.h"
#include "e2e/BareConversion.h"
#include "e2e/ColdFrames.h"
#include "e2e/TouchFloor.h"

namespace {

struct Case {
    int W, H;    // source
    int tw, th;  // target size; 0 x 0 leaves the source size
    int w, h;    // the output size the target gives
    ky::e2e::Case sizes() const { return {W, H, static_cast<std::size_t>(W), w, h}; }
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

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Each iteration converts one frame with the library, the next with the bare calls and touches the one
// after as the floor, timing each, so that all sides of the ratios run on the same machine at the same
// moment. The reported time is the library's per frame (the CPU column covers all three); "bare_ms" is
// the bare calls' and "ratio" the library's over theirs, "touch_ms" the floor's and "touch_ratio" the
// library's over it. A scaled case runs once with each point sampling kernel the CPU has (`kernel`
// forced), the widest, the library's own choice, first.
void conversion(benchmark::State& state, const Case& c, std::optional<ky::PointKernel> kernel) {
    using Clock = std::chrono::steady_clock;
    ky::forcePointKernel(kernel);
    ky::e2e::ColdFrames frames(c.sizes());
    ky::e2e::BareConversion bare(c.sizes());
    ky::e2e::TouchFloor floor(c.sizes());
    const ky::Size target{static_cast<double>(c.tw), static_cast<double>(c.th)};
    const ky::Value orientation(1);
    Clock::duration libraryTotal{}, bareTotal{}, touchTotal{};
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
        benchmark::DoNotOptimize(bare.convert(frames.next(), ky::e2e::Conversion::TwoCalls).data());
        benchmark::ClobberMemory();
        const Clock::time_point bareDone = Clock::now();
        benchmark::DoNotOptimize(floor.touch(frames.next()).data());
        benchmark::ClobberMemory();
        const Clock::time_point touched = Clock::now();
        const auto library = converted - start;
        libraryTotal += library;
        bareTotal += bareDone - converted;
        touchTotal += touched - bareDone;
        state.SetIterationTime(std::chrono::duration<double>(library).count());
    }
    const double bareSeconds = std::chrono::duration<double>(bareTotal).count();
    state.counters["bare_ms"] = benchmark::Counter(bareSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(libraryFaults), benchmark::Counter::kAvgIterations);
    const double touchSeconds = std::chrono::duration<double>(touchTotal).count();
    const double librarySeconds = std::chrono::duration<double>(libraryTotal).count();
    state.counters["ratio"] = librarySeconds / bareSeconds;
    state.counters["touch_ms"] = benchmark::Counter(touchSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["touch_ratio"] = librarySeconds / touchSeconds;
    ky::forcePointKernel(std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        const bool scaled = c.w != c.W || c.h != c.H;
        std::vector<std::optional<ky::PointKernel>> kernels{std::nullopt};
        for (ky::PointKernel k : {ky::PointKernel::Ssse3, ky::PointKernel::Scalar})
            if (scaled && ky::pointKernelRuns(k) && k != ky::activePointKernel()) kernels.push_back(k);
        for (const std::optional<ky::PointKernel>& k : kernels) {
            std::string name = "Conversion/" + c.name();
            if (scaled) name += std::string("/") + ky::pointKernelName(k.value_or(ky::activePointKernel()));
            benchmark::RegisterBenchmark(name.c_str(), conversion, c, k)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    return ky::bench::runRepeatedByDefault(argc, argv);
}
