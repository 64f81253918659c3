#pragma once
// Runs the registered Google Benchmark cases repeated by default (5 times, aggregates only), so that the
// medians say how steady the figures are; flags given on the command line come later and win.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace ky::bench {

inline int runRepeatedByDefault(int argc, char** argv) {
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"};
    for (std::string& d : defaults) args.push_back(d.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace ky::bench
