#pragma once
// What the forked host process does: a KYScreenShareHost whose delegate tallies each frame, the floor's
// plain listener beside it, and a loop of commands from the broadcaster (a run of the floor, of the
// library, or of both with their frames interleaved; an audio run of the library or of the floor; quit),
// each answered "ok" when ready and with its report when done.

#include <string>

namespace ky::e2e {

/// Runs the host until "quit" or the end of the commands; its exit status.
int runHost(const std::string& appGroup, int controlFd, int resultFd, int ackFd);

}  // namespace ky::e2e
