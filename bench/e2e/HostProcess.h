#pragma once
// What the forked host process does: a KYScreenShareHost whose delegate tallies each frame (and a second,
// for the run's shared-memory app group, that offers shared memory), the floor's plain listener beside
// them, and a loop of commands from the broadcaster (a run of the floor, of the library over TCP or over
// shared memory, or of all with their frames interleaved; an audio run of the library or of the floor; quit),
// each answered "ok" when ready and with its report when done.

#include <string>

namespace ky::e2e {

/// Runs the host until "quit" or the end of the commands; its exit status.
int runHost(const std::string& appGroup, int controlFd, int resultFd, int ackFd);

}  // namespace ky::e2e
