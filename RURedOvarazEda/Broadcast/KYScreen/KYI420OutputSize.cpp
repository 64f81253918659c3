#include "RURedOvarazEda/Broadcast/KYScreen/KYI420OutputSize.h"

#include <algorithm>

namespace ky {

namespace {

// Truncation toward zero of a positive side; a side over the bound (infinity too) is refused with -1
// before the conversion to int could overflow. The bound is even, so rounding up keeps within it.
int truncatedSide(double side) {
    return side < kI420MaxSide + 1.0 ? static_cast<int>(side) : -1;
}

}  // namespace

I420Size I420OutputSize(int sourceWidth, int sourceHeight, Size target) {
    const int W = sourceWidth;
    const int H = sourceHeight;
    if (W < 1 || H < 1 || W > kI420MaxSide || H > kI420MaxSide) return {};
    const double tw = target.width;
    const double th = target.height;
    int w = W;
    int h = H;
    if (tw > 0 && th > 0) {
        const double tLong = std::max(tw, th);
        const double tShort = std::min(tw, th);
        const bool fits = tLong >= std::max(W, H) && tShort >= std::min(W, H);
        if (!fits) {
            // Laid along the source's orientation, whatever the target's own.
            w = truncatedSide(W < H ? tShort : tLong);
            h = truncatedSide(W < H ? tLong : tShort);
        }
    } else if (tw > 0) {
        w = static_cast<int>(std::min(tw, static_cast<double>(W)));
        h = static_cast<int>(static_cast<double>(w) / W * H);
    } else if (th > 0) {
        h = static_cast<int>(std::min(th, static_cast<double>(H)));
        w = static_cast<int>(static_cast<double>(h) / H * W);
    }
    if (w < 0 || h < 0) return {};
    // Rounded up to even, never down; 0 stays 0.
    return {w + (w & 1), h + (h & 1)};
}

}  // namespace ky
