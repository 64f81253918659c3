/*
 * Turns a run's report into one line of space-separated text and back, and derives its per-frame
 * averages. encode and decode must keep the same field order: five totals, then four fields for
 * each delivered frame.
 */
#include "e2e/ReceiverRun.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <sstream>

#include "e2e/Fail.h"

namespace ky::e2e {

namespace {
// The order has to follow the enum: encode indexes by its value and decode turns the position back
// into it, so 's' at 2 gives SharedMemory.
constexpr char kReceiverCodes[] = {'p', 'l', 's'};  // indexed by Receiver
}  // namespace

std::string ReceiverRun::encode() const {
    std::ostringstream out;
    out << frames << ' ' << wrongSize << ' ' << used.cpuNs << ' ' << used.faults << ' ' << used.switches;
    for (const Delivered& d : delivered)
        out << ' ' << kReceiverCodes[static_cast<std::size_t>(d.by)] << ' ' << d.latencyMs << ' ' << d.cpuNs
            << ' ' << d.readNs;
    return out.str();
}

ReceiverRun ReceiverRun::decode(const std::string& line) {
    ReceiverRun r;
    std::istringstream in(line);
    if (!(in >> r.frames >> r.wrongSize >> r.used.cpuNs >> r.used.faults >> r.used.switches))
        fail("bad receiver report: " + line);
    char by = 0;
    for (Delivered d; in >> by >> d.latencyMs >> d.cpuNs >> d.readNs;) {
        const char* code = std::find(std::begin(kReceiverCodes), std::end(kReceiverCodes), by);
        if (code == std::end(kReceiverCodes)) fail("bad receiver report: " + line);
        d.by = static_cast<Receiver>(code - std::begin(kReceiverCodes));
        r.delivered.push_back(d);
    }
    return r;
}

double ReceiverRun::readPerFrameMs() const {
    std::int64_t total = 0;
    // Starts at 1 because perFrame divides by frames - 1, and the first frame's read was over
    // before `used` began.
    for (std::size_t k = 1; k < delivered.size(); ++k) total += delivered[k].readNs;
    return perFrame(total) / 1e6;
}

double ReceiverRun::perFrame(std::int64_t total) const {
    // 5 frames and a total of 8000000 ns give 2000000; one frame or none leaves no interval to
    // divide by, hence NAN.
    return frames > 1 ? static_cast<double>(total) / static_cast<double>(frames - 1) : NAN;
}

}  // namespace ky::e2e
