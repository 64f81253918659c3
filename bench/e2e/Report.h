#pragma once
// What the benchmark prints: a heading, then per case a table of each figure on the four paths with
// the library's ratio to each floor and shared memory's to the two-call floor, each with its target, then
// the audio figures.

#include <cstddef>

#include "e2e/AudioRun.h"
#include "e2e/Case.h"
#include "e2e/CaseRounds.h"
#include "e2e/Options.h"

namespace ky::e2e {

/// `senderCore` -1: not pinned.
void printHeading(const Options& o, int senderCore, int hostCore);
void printCaseTitle(const Case& c, std::size_t sourceFrames, std::size_t payloadBytes);
void printCase(const CaseRuns& runs);
void printAudio(const AudioFigures& a);

}  // namespace ky::e2e
