/*
 * Wraps host bytes as GStreamer buffers and makes a padded copy where a peer needs one. The packed
 * layout is computed in one place: wrapPackedI420 records it in the buffer's meta, and
 * packedIsDefaultLayout compares it with the default so the caller knows whether
 * copyToDefaultLayout is needed.
 */
#include "KYGstWrappedBuffer.h"

namespace ky::gst {

namespace {

struct PackedI420 {
    gsize offset[3];
    gint stride[3];
};

// Chroma sizes round up for odd pictures: 5x3 gives 15 luma bytes and 3x2 chroma planes, so
// offsets 0, 15 and 21.
PackedI420 packedLayout(const GstVideoInfo& info) {
    const gint width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
    const gint chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    const gsize luma = static_cast<gsize>(width) * static_cast<gsize>(height);
    const gsize chroma = static_cast<gsize>(chromaWidth) * static_cast<gsize>(chromaHeight);
    return {{0, luma, luma + chroma}, {width, chromaWidth, chromaWidth}};
}

}  // namespace

GstBuffer* wrapData(const ky::Data& data) {
    // This heap share keeps the bytes alive until GStreamer frees the memory and runs the lambda.
    // Read-only, because other holders may share them.
    auto* held = new ky::Data(data);
    return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(held->bytes()),
                                       held->size(), 0, held->size(), held,
                                       [](gpointer share) { delete static_cast<ky::Data*>(share); });
}

GstBuffer* wrapPackedI420(const ky::Data& data, const GstVideoInfo& info) {
    GstBuffer* buffer = wrapData(data);
    PackedI420 layout = packedLayout(info);
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420,
                                   static_cast<guint>(GST_VIDEO_INFO_WIDTH(&info)),
                                   static_cast<guint>(GST_VIDEO_INFO_HEIGHT(&info)), 3, layout.offset,
                                   layout.stride);
    return buffer;
}

// The caller keeps its reference to `packed` and owns the result.
GstBuffer* copyToDefaultLayout(GstBuffer* packed, const GstVideoInfo& info) {
    GstBuffer* copy = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame from, to;
    // Mapping `packed` reads its GstVideoMeta; `copy` has none, so it maps in the default layout.
    if (!gst_video_frame_map(&from, const_cast<GstVideoInfo*>(&info), packed, GST_MAP_READ)) {
        gst_buffer_unref(copy);
        return nullptr;
    }
    if (!gst_video_frame_map(&to, const_cast<GstVideoInfo*>(&info), copy, GST_MAP_WRITE)) {
        gst_video_frame_unmap(&from);
        gst_buffer_unref(copy);
        return nullptr;
    }
    gst_video_frame_copy(&to, &from);
    gst_video_frame_unmap(&to);
    gst_video_frame_unmap(&from);
    return copy;
}

// Offsets matter as well as strides: 8x4 matches, but 8x3 does not, as the default rounds the luma
// height up to 4 and puts the second plane at 32, not 24.
bool packedIsDefaultLayout(const GstVideoInfo& info) {
    const PackedI420 layout = packedLayout(info);
    for (int plane = 0; plane < 3; ++plane)
        if (layout.offset[plane] != GST_VIDEO_INFO_PLANE_OFFSET(&info, plane) ||
            layout.stride[plane] != GST_VIDEO_INFO_PLANE_STRIDE(&info, plane))
            return false;
    return true;
}

}  // namespace ky::gst
