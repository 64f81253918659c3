// The ring's store plus fetch of one 20 ms stereo block (3840 bytes), against the floor of two plain
// memcpy of the same size between cache-resident buffers, measured in the same run; the ratio of the
// medians is printed at the end (target: at most 2). The ring has the host's capacity, 1 MiB, whose storage
// the positions sweep through, so the ratio includes the cache misses the host's ring really has.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/CDataRingBuffer.h"

namespace {

constexpr std::uint32_t kBlock = 3840;

void RingStoreFetch(benchmark::State& state) {
    CDataRingBuffer ring(static_cast<std::uint32_t>(state.range(0)));
    std::vector<std::uint8_t> in(kBlock, 1), out(kBlock);
    // A standing backlog, as while the engine pulls behind the reader: the positions travel round the
    // whole storage and wrap every few hundred blocks.
    std::vector<std::uint8_t> backlog(kBlock / 2, 2);
    ring.StoreData(backlog.data(), static_cast<std::uint32_t>(backlog.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring.StoreData(in.data(), kBlock));
        std::uint32_t n = kBlock;
        benchmark::DoNotOptimize(ring.FetchData(out.data(), n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
}
// Medians of a few repetitions: the machine's noise moves single runs more than the ring does.
BENCHMARK(RingStoreFetch)->Arg(ky::kRingBufferMaxCapacity)->Repetitions(7)->ReportAggregatesOnly(true);

void TwoMemcpy(benchmark::State& state) {
    std::vector<std::uint8_t> in(kBlock, 1), middle(kBlock), out(kBlock);
    for (auto _ : state) {
        std::memcpy(middle.data(), in.data(), kBlock);
        benchmark::ClobberMemory();
        std::memcpy(out.data(), middle.data(), kBlock);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(TwoMemcpy)->Repetitions(7)->ReportAggregatesOnly(true);

// The console output as usual, plus the ratio of the two medians once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                nanoseconds_[run.run_name.function_name + "/" + run.run_name.args] =
                    run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto copy = nanoseconds_.find("TwoMemcpy/");
        if (copy == nanoseconds_.end() || copy->second <= 0) return;
        for (const auto& [name, ns] : nanoseconds_)
            if (name.rfind("RingStoreFetch/", 0) == 0)
                std::printf(
                    "ring store+fetch of %u bytes, capacity %s / two memcpy of %u bytes: %.2f x "
                    "(target: at most 2 x)\n",
                    kBlock, name.substr(15).c_str(), kBlock, ns / copy->second);
    }

private:
    std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
