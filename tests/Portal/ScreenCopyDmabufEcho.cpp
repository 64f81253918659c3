// Preloaded into xdg-desktop-portal-wlr only, never into a program under test. The portal backend will
// not start a cast unless the compositor's wlr-screencopy offers a DMA-BUF format, which a compositor
// rendering with pixman (no GPU) never does; a desktop's GPU offers one. This library answers each
// screencopy frame's shared-memory buffer event with a linux-dmabuf event of the same format, after the
// real one, so the backend goes on and negotiates the shared-memory buffers it then copies into: the
// stream its clients see is the one a desktop gives. It wraps wl_proxy_add_listener for
// zwlr_screencopy_frame_v1 objects (version 3, which has the linux-dmabuf event) and passes every other
// call through.

#include <dlfcn.h>
#include <wayland-client-core.h>

#include <cstdint>
#include <cstring>

namespace {

using Handler = void (*)(void);
using AddListener = int (*)(wl_proxy*, Handler*, void*);
using BufferEvent = void (*)(void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
using DmabufEvent = void (*)(void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t);

// zwlr_screencopy_frame_v1's events in order: buffer, flags, ready, failed, damage, linux_dmabuf,
// buffer_done.
constexpr int kEvents = 7, kBuffer = 0, kLinuxDmabuf = 5;
constexpr std::uint32_t kFirstDmabufVersion = 3;

// wl_shm formats are DRM fourcc codes, but for the first two.
std::uint32_t drmFourcc(std::uint32_t shmFormat) {
    constexpr std::uint32_t kArgb8888 = 0x34325241, kXrgb8888 = 0x34325258;  // "AR24", "XR24"
    return shmFormat == 0 ? kArgb8888 : shmFormat == 1 ? kXrgb8888 : shmFormat;
}

// The backend gives every frame the same static listener: one copy of it, with buffer wrapped.
Handler* original = nullptr;
Handler echoing[kEvents];

void onBuffer(void* data, wl_proxy* frame, std::uint32_t format, std::uint32_t width, std::uint32_t height,
              std::uint32_t stride) {
    reinterpret_cast<BufferEvent>(original[kBuffer])(data, frame, format, width, height, stride);
    reinterpret_cast<DmabufEvent>(original[kLinuxDmabuf])(data, frame, drmFourcc(format), width, height);
}

}  // namespace

extern "C" int wl_proxy_add_listener(wl_proxy* proxy, Handler* implementation, void* data) {
    static const auto real = reinterpret_cast<AddListener>(dlsym(RTLD_NEXT, "wl_proxy_add_listener"));
    if (std::strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0 &&
        wl_proxy_get_version(proxy) >= kFirstDmabufVersion && (!original || original == implementation)) {
        original = implementation;
        std::memcpy(echoing, implementation, sizeof echoing);
        echoing[kBuffer] = reinterpret_cast<Handler>(onBuffer);
        implementation = echoing;
    }
    return real(proxy, implementation, data);
}
