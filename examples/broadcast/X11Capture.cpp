/*
 * Copies the root window into a System V shared memory segment, blends the cursor over it and
 * converts the result to NV12. The constructor connects, checks the pixel layout and the
 * extensions and attaches the first segment. capture() then asks for the geometry, has
 * attachSegment() replace the segment if the size changed, requests the image, draws the cursor
 * and converts. Failures go through fail(), and since ok() just tests for an empty error_, the
 * first one ends capturing for the object's life.
 */
#include "X11Capture.h"

#include <libyuv.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>

#include "common/DisplayRetry.h"

namespace ky::demo {

namespace {

template <typename Reply>
struct FreeReply {
    void operator()(Reply* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply<Reply>>;

// Whether the server keeps pixels of `depth` as 32-bit little-endian words, which libyuv reads as B G R X.
bool holdsBgrx(const xcb_setup_t* setup, std::uint8_t depth) {
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || (depth != 24 && depth != 32)) return false;
    // The depth alone does not give the storage size: a server may pack depth 24 into 24 bits per
    // pixel, so the format list has to say 32.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
    return false;
}

// Cursor pixels are ARGB words with premultiplied alpha, the frame B G R X bytes.
void blend(std::uint32_t argb, std::uint8_t* bgrx) {
    // Premultiplied colour is added as it is and only the pixel underneath is scaled. With argb
    // 0x80400000 over a red byte of 200, alpha is 128 and the result is 64 + 200 * 127 / 255 =
    // 163. The min() stops a sum above 255 from wrapping, and the fourth byte is left alone.
    const unsigned alpha = argb >> 24;
    if (alpha == 0) return;
    for (int c = 0; c < 3; ++c) {
        const unsigned source = (argb >> (8 * c)) & 0xFF;
        bgrx[c] = static_cast<std::uint8_t>(std::min(255u, source + bgrx[c] * (255 - alpha) / 255));
    }
}

}  // namespace

X11Capture::X11Capture(const std::string& display) {
    const char* fromEnvironment = std::getenv("DISPLAY");
    name_ = !display.empty() ? display : fromEnvironment ? fromEnvironment : "";
    if (name_.empty()) {
        fail("no X display: give one (--x11 :0) or set DISPLAY");
        return;
    }
    int screenNumber = 0;
    connectWithRetries([&] {
        // xcb_connect() returns an object even when it fails, so the last try's one must be
        // released before the pointer is replaced. After the final try it stays for the
        // destructor.
        if (connection_) xcb_disconnect(connection_);
        connection_ = xcb_connect(name_.c_str(), &screenNumber);
        return !xcb_connection_has_error(connection_);
    });
    if (xcb_connection_has_error(connection_)) {
        fail("cannot connect to the X display " + name_);
        return;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
        fail("the X display " + name_ + " has no screen " + std::to_string(screenNumber));
        return;
    }
    const xcb_screen_t* screen = screens.data;
    if (!holdsBgrx(setup, screen->root_depth)) {
        fail("the X display " + name_ + " is " + std::to_string(screen->root_depth) +
             " bits deep; only 24- and 32-bit true colour screens are captured");
        return;
    }
    root_ = screen->root;
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection_, &xcb_shm_id);
    if (!shm || !shm->present) {
        fail("the X display " + name_ + " has no MIT-SHM extension");
        return;
    }
    // The cursor image needs XFixes 1 at least; the version must be asked before any other request.
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
        ReplyPtr<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
            connection_, xcb_xfixes_query_version(connection_, XCB_XFIXES_MAJOR_VERSION, 0), nullptr));
        hasXFixes_ = version && version->major_version >= 1;
    }
    attachSegment({screen->width_in_pixels, screen->height_in_pixels});
}

X11Capture::~X11Capture() {
    detachSegment();
    if (connection_) xcb_disconnect(connection_);
}

bool X11Capture::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

// Replaces the segment with one that holds exactly `size`, for example 1920 x 1080 x 4 = 8294400
// bytes. The old one goes first, since the members can describe just one.
bool X11Capture::attachSegment(FrameSize size) {
    detachSegment();
    size_ = size;
    segmentBytes_ = static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 4;
    const int id = ::shmget(IPC_PRIVATE, segmentBytes_, IPC_CREAT | 0600);
    if (id < 0) return fail("cannot make a shared memory segment for the X display " + name_);
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return fail("cannot map a shared memory segment for the X display " + name_);
    }
    pixels_ = static_cast<std::uint8_t*>(address);
    segment_ = xcb_generate_id(connection_);
    // The checked request waits for the server's answer, so the id is not removed before the
    // server has had its chance to attach.
    ReplyPtr<xcb_generic_error_t> refused(
        xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment_, id, 0)));
    // Once both sides have it attached, the segment goes when the last of them detaches.
    ::shmctl(id, IPC_RMID, nullptr);
    if (refused) {
        // The server holds nothing under this id, so detachSegment() must not send a detach; the
        // local mapping stays in pixels_ for it to release.
        segment_ = 0;
        return fail("the X display " + name_ + " refused the shared memory (is it on another machine?)");
    }
    return true;
}

void X11Capture::detachSegment() {
    // A broken connection takes no requests, but the local mapping still has to go. The flush
    // sends the detach now, as xcb otherwise keeps it buffered.
    if (segment_ && !xcb_connection_has_error(connection_)) {
        xcb_shm_detach(connection_, segment_);
        xcb_flush(connection_);
    }
    segment_ = 0;
    if (pixels_) ::shmdt(pixels_);
    pixels_ = nullptr;
}

bool X11Capture::capture(std::vector<std::uint8_t>& luma, std::vector<std::uint8_t>& chroma) {
    if (!ok()) return false;
    // A resize between the size asked and the image taken makes the server refuse the image: once more
    // with the newer size, then give up.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ReplyPtr<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr));
        if (!geometry) break;
        const FrameSize now{geometry->width, geometry->height};
        if (now != size_ && !attachSegment(now)) return false;
        xcb_generic_error_t* refused = nullptr;
        ReplyPtr<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
            connection_,
            xcb_shm_get_image(connection_, root_, 0, 0, static_cast<std::uint16_t>(size_.width),
                              static_cast<std::uint16_t>(size_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              segment_, 0),
            &refused));
        std::free(refused);
        if (!image) continue;
        // The reply means the server has written the pixels, so the cursor can go over them now.
        // The next image overwrites it, so nothing needs restoring.
        if (hasXFixes_) drawCursor();
        const std::size_t w = static_cast<std::size_t>(size_.width),
                          h = static_cast<std::size_t>(size_.height);
        // A chroma row holds (w + 1) / 2 pairs of U and V: a width of 1367 gives 684 pairs and a
        // stride of 1368.
        const std::size_t chromaStride = (w + 1) / 2 * 2;
        luma.resize(w * h);
        chroma.resize(chromaStride * ((h + 1) / 2));
        libyuv::ARGBToNV12(pixels_, size_.width * 4, luma.data(), size_.width, chroma.data(),
                           static_cast<int>(chromaStride), size_.width, size_.height);
        return true;
    }
    if (xcb_connection_has_error(connection_)) return fail("the X display " + name_ + " went away");
    return fail("the X display " + name_ + " refused to give its screen's image");
}

void X11Capture::drawCursor() {
    ReplyPtr<xcb_xfixes_get_cursor_image_reply_t> cursor(
        xcb_xfixes_get_cursor_image_reply(connection_, xcb_xfixes_get_cursor_image(connection_), nullptr));
    if (!cursor) return;
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    // The cursor's x and y locate its hotspot, so the image's corner lies up and left of them. At
    // x 3 with xhot 8, left is -5 and the loop starts at column 5, the first one on screen.
    const int left = cursor->x - cursor->xhot, top = cursor->y - cursor->yhot;
    for (int row = std::max(0, -top); row < cursor->height && top + row < size_.height; ++row)
        for (int col = std::max(0, -left); col < cursor->width && left + col < size_.width; ++col)
            blend(image[row * cursor->width + col],
                  pixels_ + (static_cast<std::size_t>(top + row) * static_cast<std::size_t>(size_.width) +
                             static_cast<std::size_t>(left + col)) *
                                4);
}

}  // namespace ky::demo
