#pragma once
// The benchmark's flags (`EndToEndBenchmark --help` lists them), read with the shared command-line parser.

#include <cstdint>

namespace ky::e2e {

struct Options {
    std::uint64_t frames = 100;      // unthrottled frames per run
    std::uint64_t rounds = 9;        // unthrottled runs of each path
    std::uint64_t pacedFrames = 60;  // frames per paced run
    std::uint64_t pacedRounds = 4;   // paced runs of each path and rate
    std::uint64_t audioSeconds = 5;
    std::uint64_t window = 4;  // frames in flight
    bool pin = true;
};

/// The options of `argv`; prints the usage and ends the process on --help (0) or a malformed flag (2).
Options parseOptions(int argc, char** argv);

}  // namespace ky::e2e
