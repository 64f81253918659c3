/*
 * Turns the command line into an Options in two stages: the parser first deals with help and
 * malformed input, then each count is read with its fallback and its bounds. Errors of the second
 * stage are looked at once, after the last flag.
 */
#include "e2e/Options.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "tools/CommandLine.h"

namespace ky::e2e {

Options parseOptions(int argc, char** argv) {
    tools::CommandLine cl(
        "EndToEndBenchmark",
        "Screen frames and audio between a broadcaster and a forked host on 127.0.0.1, against a floor\n"
        "measured in the same run.",
        {{"--frames", "N", "unthrottled frames per run, at least 2 (default 100)"},
         {"--rounds", "N", "unthrottled runs of each path (default 9)"},
         {"--paced-frames", "N", "frames per path in a paced run, at least 2 (default 60)"},
         {"--paced-rounds", "N", "paced runs of each rate (default 4)"},
         {"--audio-seconds", "S", "length of the audio run (default 5)"},
         {"--window", "N", "frames in flight (default 4)"},
         {"--no-pin", "", "leave the two processes to the scheduler"}});
    if (std::optional<int> exitCode = cl.parseOrExitCode(argc, argv)) std::exit(*exitCode);
    Options o;
    // At least 2 frames, because per-frame figures divide by the frames after the first: a single
    // frame would leave nothing to divide by.
    o.frames = cl.count("--frames", o.frames, 2, 1000000);
    o.rounds = cl.count("--rounds", o.rounds, 1, 1000);
    o.pacedFrames = cl.count("--paced-frames", o.pacedFrames, 2, 1000000);
    o.pacedRounds = cl.count("--paced-rounds", o.pacedRounds, 1, 1000);
    o.audioSeconds = cl.count("--audio-seconds", o.audioSeconds, 1, 3600);
    o.window = cl.count("--window", o.window, 1, 256);
    o.pin = !cl.has("--no-pin");
    if (!cl.ok()) {
        std::fprintf(stderr, "EndToEndBenchmark: %s\n", cl.error().c_str());
        std::exit(2);
    }
    return o;
}

}  // namespace ky::e2e
