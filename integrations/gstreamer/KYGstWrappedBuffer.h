#pragma once
// Buffers over the host's bytes, without a copy: each buffer holds a share of its ky::Data, which goes
// when the pipeline lets go of the buffer.

#include <gst/gst.h>
#include <gst/video/video.h>

#include <RURedOvarazEda/Core/KYData.h>

namespace ky::gst {

/// The bytes of `data`, read-only.
GstBuffer* wrapData(const ky::Data& data);

/// A packed I420 picture of `info`'s size (planes one after another, rows without padding), its layout
/// told by a GstVideoMeta: GStreamer's default I420 rows are padded to 4 bytes.
GstBuffer* wrapPackedI420(const ky::Data& data, const GstVideoInfo& info);

/// A copy of `packed` (from wrapPackedI420) in `info`'s default layout, for a peer that takes no
/// GstVideoMeta; null when it cannot be mapped.
GstBuffer* copyToDefaultLayout(GstBuffer* packed, const GstVideoInfo& info);

/// Whether a packed I420 picture of `info`'s size has GStreamer's default layout.
bool packedIsDefaultLayout(const GstVideoInfo& info);

}  // namespace ky::gst
