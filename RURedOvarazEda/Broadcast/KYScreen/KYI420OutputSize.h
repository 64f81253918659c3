#pragma once
// The output size of a video frame: the target size laid along the source, never enlarging a source that
// fits, both sides even. Pure; any thread.

#include "RURedOvarazEda/Core/KYSize.h"
#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Link/KYI420PlaneLayout.h"

namespace ky {

struct I420Size {
    int width = 0;
    int height = 0;
    bool operator==(const I420Size&) const = default;
};

/// The output size for a `sourceWidth` x `sourceHeight` frame and `target` (a side that is not greater
/// than 0, NaN included, counts as not given). Both sides of the result are even; a side that truncates
/// to 0 stays 0. A source side outside 1...kI420MaxSide, or a result side over kI420MaxSide, gives 0 x 0.
KY_EXPORT I420Size I420OutputSize(int sourceWidth, int sourceHeight, Size target);

}  // namespace ky
