/*
 * Reads the process-wide totals; subtracting an earlier reading gives the use in between.
 */
#include "e2e/Usage.h"

#include <sys/resource.h>

#include "e2e/Clocks.h"

namespace ky::e2e {

Usage Usage::now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return {nowNs(CLOCK_PROCESS_CPUTIME_ID), r.ru_minflt, r.ru_nvcsw + r.ru_nivcsw};
}

}  // namespace ky::e2e
