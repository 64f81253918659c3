#pragma once
// kyhostsrc: the shared screen as a live source of packed I420 buffers, one per frame the host receives.

#include <gst/base/gstpushsrc.h>

#ifdef __cplusplus
#include <cstddef>

namespace ky::gst {
/// Frames the source keeps for downstream: a quarter of a second at the top rate, what a downstream
/// hiccup may hold up before frames are shed.
inline constexpr std::size_t kQueuedVideoFrames = 8;
}  // namespace ky::gst
#endif

G_BEGIN_DECLS

GType ky_host_src_get_type(void);

G_END_DECLS
