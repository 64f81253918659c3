// The video conversion against the bare libyuv calls it makes, on the same cold sources in one run:
// each case's NV12 input rotates over more frames than the last-level cache holds, as captured frames
// arrive. After the table, one line per case gives the library's time per frame over the bare calls'.

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Broadcast/KYScreen/KYSrceenVideoReceiver.h"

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

void libraryConversion(benchmark::State& state, const Case& c) {
    ColdFrames frames(c.W, c.H);
    const ky::Value orientation(1);
    for (auto _ : state) {
        ky::Data data;
        ky::Value info = KYSrceenVideoReceiver::createI420VideoFrameFromPixelBuffer(
            frames.next(), {static_cast<double>(c.tw), static_cast<double>(c.th)}, orientation, &data);
        benchmark::DoNotOptimize(data.bytes());
        benchmark::DoNotOptimize(info);
    }
}

void bareLibyuvCalls(benchmark::State& state, const Case& c) {
    ColdFrames frames(c.W, c.H);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(c.W) * c.H * 3 / 2);
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(c.w) * c.h * 3 / 2);
    std::uint8_t* const y = frame.data();
    std::uint8_t* const u = y + c.W * c.H;
    std::uint8_t* const v = u + c.W * c.H / 4;
    std::uint8_t* const sy = scaled.data();
    std::uint8_t* const su = sy + c.w * c.h;
    std::uint8_t* const sv = su + c.w * c.h / 4;
    const bool scale = c.w != c.W || c.h != c.H;
    for (auto _ : state) {
        const ky::PixelBuffer& p = frames.next();
        libyuv::NV12ToI420(p.lumaPlane, static_cast<int>(p.lumaStride), p.chromaPlane,
                           static_cast<int>(p.chromaStride), y, c.W, u, c.W / 2, v, c.W / 2, c.W, c.H);
        if (scale) {
            libyuv::I420Scale(y, c.W, u, c.W / 2, v, c.W / 2, c.W, c.H, sy, c.w, su, c.w / 2, sv, c.w / 2,
                              c.w, c.h, libyuv::kFilterNone);
        }
        benchmark::ClobberMemory();
    }
}

// The console table as usual; keeps each run's time per iteration, the median when repeated.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) {
                const std::string name = run.run_name.function_name;
                times_[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            }
        }
    }
    void printRatios() const {
        std::printf("\nlibrary per frame / bare libyuv calls per frame (real time, cpu time):\n");
        for (const Case& c : kCases) {
            const auto lib = times_.find("Library/" + c.name());
            const auto bare = times_.find("BareLibyuv/" + c.name());
            if (lib == times_.end() || bare == times_.end()) continue;
            std::printf("  %-26s %.3f x  %.3f x   (%.3f ms vs %.3f ms)\n", c.name().c_str(),
                        lib->second.first / bare->second.first, lib->second.second / bare->second.second,
                        lib->second.first, bare->second.first);
        }
    }

  private:
    std::map<std::string, std::pair<double, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Repeated and interleaved by default so that both sides of a ratio see the same machine; flags given
    // on the command line come later and win.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true"};
    for (std::string& d : defaults) args.push_back(d.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());

    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark(("Library/" + c.name()).c_str(), libraryConversion, c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BareLibyuv/" + c.name()).c_str(), bareLibyuvCalls, c)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
