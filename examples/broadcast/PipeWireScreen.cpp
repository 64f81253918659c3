/*
 * Captures a PipeWire video node and hands out its newest frame as NV12. Opening connects to the
 * daemon, waits until the registry has listed its nodes, then attaches an input stream to the one
 * that matches the target. From then on callbacks on the loop's thread do the work: a format event
 * settles the format and asks for buffers, and a process event converts the newest buffer into the
 * shared planes and wakes next(), which copies them out under the mutex. A frame not taken in time
 * is overwritten by the next. The first reason for an ending is kept for the caller.
 */
#include "PipeWireScreen.h"

#include <libyuv.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "common/PipeWireLoop.h"

namespace ky::demo {

namespace {

// Bounds the wait in open() for a daemon that accepts the connection but does not answer.
constexpr auto kRegistryWait = std::chrono::seconds(5);
constexpr int kBuffers = 4, kMinBuffers = 2, kMaxBuffers = 16;

// PipeWire's method macros cast in C's way; these call them as functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
void listenToCore(pw_core* core, spa_hook& hook, const pw_core_events& events, void* data) {
    pw_core_add_listener(core, &hook, &events, data);
}
pw_registry* registryOf(pw_core* core) {
    return pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
}
void listenToRegistry(pw_registry* registry, spa_hook& hook, const pw_registry_events& events, void* data) {
    pw_registry_add_listener(registry, &hook, &events, data);
}
// The sequence number returned here comes back in the core's done event, by which onCoreDone
// recognises its own sync.
int syncCore(pw_core* core) {
    return pw_core_sync(core, PW_ID_CORE, 0);
}
#pragma GCC diagnostic pop

// CPU time of the calling thread alone, so two readings can be subtracted only when both were made
// on the same thread, as in process().
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the stream takes: the 32-bit formats libyuv converts straight to NV12, at any size and rate.
const spa_pod* rgbFormats(spa_pod_builder& b) {
    // Range choices are given as default, minimum, maximum; the minimum rate of 0/1 also admits
    // nodes that declare a variable rate. In the enum choice below the first value is the default
    // and is repeated among the alternatives, hence 5 values for four formats.
    spa_rectangle size{1280, 720}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction rate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
    // clang-format off
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(&b,
        SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
        SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                                        SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                                        SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
    // clang-format on
}

// Buffers in memory the stream maps: plain, or memfds the node shares.
const spa_pod* memoryBuffers(spa_pod_builder& b) {
    // clang-format off
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(&b,
        SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(kBuffers, kMinBuffers, kMaxBuffers),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // clang-format on
}

// Asks for a header with each buffer, where convert() looks for the corrupted flag. A buffer that
// comes without one is still accepted.
const spa_pod* headerMeta(spa_pod_builder& b) {
    // clang-format off
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(&b,
        SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
        SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    // clang-format on
}

// A buffer's pixels, mapped for one frame only when they are a memfd: frames mapped for good would count
// in the resident size the library's memory guard watches, four or more frames of it.
class BlockPixels {
public:
    explicit BlockPixels(const spa_data& block) {
        // Plain memory is used where it lies: `mapping_` stays null, so the destructor has nothing
        // to unmap.
        if (block.type == SPA_DATA_MemPtr && block.data) {
            pixels_ = static_cast<const std::uint8_t*>(block.data);
        } else if (block.type == SPA_DATA_MemFd && block.fd >= 0) {
            const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
            // mmap takes only page-aligned offsets, so the mapping starts at the page that holds
            // `mapoffset` and is longer by the difference. With 4096-byte pages and an offset of
            // 5000, `start` is 4096, the length is `maxsize` + 904 and the pixels begin 904 bytes
            // in.
            const std::uint64_t start = block.mapoffset / page * page;
            length_ = block.mapoffset - start + block.maxsize;
            void* mapped = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, static_cast<int>(block.fd),
                                  static_cast<off_t>(start));
            // Both pointers are still null here, so pixels() reports the failure and the
            // destructor skips munmap.
            if (mapped == MAP_FAILED) return;
            mapping_ = mapped;
            pixels_ = static_cast<const std::uint8_t*>(mapped) + (block.mapoffset - start);
        }
    }
    ~BlockPixels() {
        if (mapping_) ::munmap(mapping_, length_);
    }
    // A copy would unmap the same range a second time.
    BlockPixels(const BlockPixels&) = delete;
    BlockPixels& operator=(const BlockPixels&) = delete;

    /// The block's first byte; null when it is neither memory nor a memfd, or cannot be mapped.
    const std::uint8_t* pixels() const { return pixels_; }

private:
    const std::uint8_t* pixels_ = nullptr;
    void* mapping_ = nullptr;
    std::size_t length_ = 0;
};

// True for red first in memory; the other two formats offered, BGRx and BGRA, start with blue.
bool isRgbOrder(std::uint32_t format) {
    return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}

}  // namespace

// Every event runs on the loop's thread with its lock held; what next() reads is under `mutex`.
struct PipeWireScreen::Stream {
    Target target;
    std::unique_ptr<PipeWireLoop> pipewire;
    pw_registry* registry = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{}, registryListener{}, streamListener{};
    int syncSeq = -1;
    bool synced = false;
    std::optional<std::uint32_t> nodeId;  // the target's global id once the registry named it
    // Empty until a format has been parsed and again once it is withdrawn; process() then returns
    // buffers unconverted. Only the loop's thread touches it, so it needs no mutex.
    std::optional<spa_video_info_raw> format;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint8_t> luma, chroma;  // mutex: the newest frame
    FrameSize size;                          // mutex
    bool fresh = false;                      // mutex: not taken by next() yet
    std::string ended;                       // mutex: why the stream ended; empty while it runs
    std::uint64_t converted = 0;             // mutex
    double cpu = 0;                          // mutex

    // The loop's lock keeps callbacks from running while their listeners are taken away. `stream`
    // and `registry` may be null after an open() that failed halfway, but the core listener is
    // added straight after connecting, so a non-null `pipewire` means it is there. The lock is
    // released at the end of the body, before the members, `pipewire` among them, are destroyed.
    ~Stream() {
        if (!pipewire) return;
        PipeWireLoop::Lock lock(*pipewire);
        if (stream) pw_stream_destroy(stream);
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        spa_hook_remove(&coreListener);
    }

    bool open(std::string& error) {
        if (!(pipewire = PipeWireLoop::connect("ky-screen", target.remoteFd, error))) return false;
        PipeWireLoop::Lock lock(*pipewire);
        // The hook keeps a pointer to the event table, not a copy, so the table must outlive it.
        // One static table serves every Stream; the `this` given as data tells them apart.
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = onCoreDone;
            e.error = onCoreError;
            return e;
        }();
        listenToCore(pipewire->core(), coreListener, coreEvents, this);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = onGlobal;
            e.global_remove = onGlobalRemove;
            return e;
        }();
        // Requested before the sync: the daemon answers in order, so the done event follows the
        // list of nodes.
        registry = registryOf(pipewire->core());
        listenToRegistry(registry, registryListener, registryEvents, this);
        // Once the daemon answers the sync, the registry has listed every node there is.
        syncSeq = syncCore(pipewire->core());
        // The timed wait gives up the loop's lock while it sleeps, which lets the callbacks run
        // and set `synced` or `ended`. Each wait lasts up to a second, so the deadline can be
        // overrun by about that much.
        for (const auto until = std::chrono::steady_clock::now() + kRegistryWait;
             !synced && endReason().empty() && std::chrono::steady_clock::now() < until;)
            pw_thread_loop_timed_wait(pipewire->loop(), 1);
        // Checked before the timeout, so that a connection that broke is reported with its own
        // cause.
        if (!endReason().empty()) return fail(endReason(), error);
        if (!synced) return fail("PipeWire did not answer in time", error);
        if (!nodeId)
            return fail(target.remoteFd >= 0
                            ? "the portal's PipeWire node " + std::to_string(target.nodeId) + " is not there"
                            : "no PipeWire node " + target.node,
                        error);
        return connectStream(error);
    }

    // Called from open() with the loop's lock still held, which the pw_stream calls need while the
    // loop's thread is running.
    bool connectStream(std::string& error) {
        // The stream takes ownership of the properties, so they are not freed here.
        stream = pw_stream_new(pipewire->core(), "ky-broadcast screen",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!stream) return fail("cannot make the PipeWire stream", error);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = onStateChanged;
            e.param_changed = onParamChanged;
            e.process = onProcess;
            return e;
        }();
        pw_stream_add_listener(stream, &streamListener, &events, this);
        // The pods lie in memory of `space`, which therefore has to live until the connect call
        // has read them.
        PodSpace space;
        const spa_pod* params[] = {rgbFormats(space.builder)};
        // Without PW_STREAM_FLAG_MAP_BUFFERS memfd blocks arrive unmapped, and BlockPixels maps
        // them frame by frame. Without PW_STREAM_FLAG_RT_PROCESS onProcess runs on the loop's
        // thread and not on the realtime data thread, where waiting for the mutex and resizing
        // vectors would be out of place.
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT);
        if (const int res = pw_stream_connect(stream, PW_DIRECTION_INPUT, *nodeId, flags, params, 1); res < 0)
            return fail(std::string("cannot connect the PipeWire stream: ") + spa_strerror(res), error);
        return true;
    }

    bool fail(const std::string& reason, std::string& error) {
        error = reason;
        return false;
    }

    // Returns a copy, since the loop's thread may set the reason at any time. The mutex is not
    // recursive, so this must not be called with it held.
    std::string endReason() const {
        std::lock_guard lock(mutex);
        return ended;
    }

    // Keeps the first reason: a disconnect that follows an error does not replace the error's
    // message. Both places that may be waiting are woken, next() through `changed` and open()
    // through the loop's signal.
    void end(const std::string& reason) {
        {
            std::lock_guard lock(mutex);
            if (!ended.empty()) return;
            ended = reason;
        }
        changed.notify_all();
        // With false the signalling thread does not wait for the woken one to accept.
        pw_thread_loop_signal(pipewire->loop(), false);
    }

    // With a remote descriptor (0 or above) the id alone decides. Otherwise `target.node` may be a
    // global id, a node name or an object serial: "42" matches the node with id 42 as well as one
    // whose serial is 42.
    bool isTarget(std::uint32_t id, const spa_dict* props) const {
        if (target.remoteFd >= 0) return id == target.nodeId;
        if (target.node == std::to_string(id)) return true;
        for (const char* key : {PW_KEY_NODE_NAME, PW_KEY_OBJECT_SERIAL})
            if (const char* value = props ? spa_dict_lookup(props, key) : nullptr;
                value && target.node == value)
                return true;
        return false;
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                         const spa_dict* props) {
        auto* self = static_cast<Stream*>(data);
        // The first match stays, so when several nodes fit, the order in which the registry lists
        // them decides.
        if (!self->nodeId && std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && self->isTarget(id, props))
            self->nodeId = id;
    }

    static void onGlobalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<Stream*>(data);
        // An empty `nodeId` equals no id, so removals seen before the target is found are ignored.
        if (self->nodeId == id) self->end("the PipeWire node went away");
    }

    static void onCoreDone(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Stream*>(data);
        if (id != PW_ID_CORE || seq != self->syncSeq) return;
        self->synced = true;
        pw_thread_loop_signal(self->pipewire->loop(), false);
    }

    static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
        // Errors on other objects are passed over here; the stream's own failures arrive through
        // onStateChanged.
        if (id != PW_ID_CORE) return;
        static_cast<Stream*>(data)->end(res == -EPIPE ? std::string("the PipeWire daemon went away")
                                                      : std::string("PipeWire failed: ") + message);
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Stream*>(data);
        if (state == PW_STREAM_STATE_ERROR)
            self->end(std::string("the PipeWire stream failed: ") + (error ? error : "no reason given"));
        else if (state == PW_STREAM_STATE_UNCONNECTED)
            self->end("the PipeWire stream was disconnected");
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Stream*>(data);
        if (id != SPA_PARAM_Format) return;
        spa_video_info_raw info{};
        // A null parameter means that the format was withdrawn.
        if (!param || spa_format_video_raw_parse(param, &info) < 0) {
            self->format.reset();
            return;
        }
        // The buffer request follows the format because it is the stream's answer to it: the node
        // can allocate buffers only once both sides have agreed.
        self->format = info;
        PodSpace space;
        const spa_pod* params[] = {memoryBuffers(space.builder), headerMeta(space.builder)};
        pw_stream_update_params(self->stream, params, 2);
    }

    static void onProcess(void* data) { static_cast<Stream*>(data)->process(); }

    // The newest buffer queued (older ones go back unread), converted when it holds a whole frame. The
    // conversion writes the newest frame in place (next() copies it out): two frames of memory in all.
    void process() {
        const double cpuBefore = threadCpuSeconds();
        pw_buffer* newest = nullptr;
        // Takes all that is queued: of three waiting buffers the first two go back at once and the
        // third is kept.
        while (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
            if (newest) pw_stream_queue_buffer(stream, newest);
            newest = b;
        }
        if (!newest) return;
        // Held through the whole conversion, because it writes the planes that next() copies; a
        // caller of next() waits that long at most for one frame.
        std::unique_lock lock(mutex);
        const bool took = format && convert(*newest->buffer);
        lock.unlock();
        // Given back before the result is looked at, so that a rejected buffer returns to the node
        // too; otherwise the stream would run out of buffers.
        pw_stream_queue_buffer(stream, newest);
        if (!took) return;
        const double spent = threadCpuSeconds() - cpuBefore;
        lock.lock();
        fresh = true;
        ++converted;
        cpu += spent;
        lock.unlock();
        changed.notify_all();
    }

    // Under `mutex`.
    bool convert(const spa_buffer& buffer) {
        // A single block is enough, as memoryBuffers() asks for one per buffer and the accepted
        // formats are packed.
        const spa_data& block = buffer.datas[0];
        if (!block.chunk || block.chunk->size == 0 || (block.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
            return false;
        if (const auto* header = static_cast<const spa_meta_header*>(
                spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
            header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
            return false;
        const int width = static_cast<int>(format->size.width),
                  height = static_cast<int>(format->size.height);
        // A chunk without a positive stride is read as tightly packed rows: 1280 pixels give 5120
        // bytes.
        const int stride = block.chunk->stride > 0 ? block.chunk->stride : width * 4;
        const std::size_t offset = block.chunk->offset % block.maxsize;
        // The conversion does no bounds checks of its own, so the frame must fit the block first.
        // Each row counts with its full stride: 1920x1080 at a stride of 7680 needs 8294400 bytes
        // after the offset.
        if (stride < width * 4 ||
            offset + static_cast<std::size_t>(stride) * static_cast<std::size_t>(height) > block.maxsize)
            return false;
        // Lives to the end of the function, so a memfd stays mapped until the conversion has read
        // it.
        const BlockPixels mapped(block);
        if (!mapped.pixels()) return false;
        // Chroma is rounded up for odd sizes: a 5x5 frame has 3 rows of 3 interleaved pairs, 6
        // bytes each.
        const int chromaStride = (width + 1) / 2 * 2;
        // While the size stays the same, neither resize allocates, and frames reuse the same
        // memory.
        luma.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        chroma.resize(static_cast<std::size_t>(chromaStride) * static_cast<std::size_t>((height + 1) / 2));
        size = {width, height};
        // libyuv names formats by the 32-bit word: its ARGB is B G R A in memory, its ABGR R G B A.
        const auto toNv12 = isRgbOrder(format->format) ? libyuv::ABGRToNV12 : libyuv::ARGBToNV12;
        return toNv12(mapped.pixels() + offset, stride, luma.data(), width, chroma.data(), chromaStride,
                      width, height) == 0;
    }
};

// When opening fails, the Stream's destructor undoes whatever had been set up, and `error` holds
// the reason.
std::unique_ptr<PipeWireScreen> PipeWireScreen::open(const Target& target, std::string& error) {
    auto stream = std::make_unique<Stream>();
    stream->target = target;
    if (!stream->open(error)) return nullptr;
    return std::unique_ptr<PipeWireScreen>(new PipeWireScreen(std::move(stream)));
}

PipeWireScreen::PipeWireScreen(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

// Defined here, where Stream is complete, as the unique_ptr needs that to delete it.
PipeWireScreen::~PipeWireScreen() = default;

// Waits until there is a frame not yet taken, the stream has ended or the time is up. The three
// output arguments are written only when Frame is returned.
PipeWireScreen::Next PipeWireScreen::next(std::vector<std::uint8_t>& luma, std::vector<std::uint8_t>& chroma,
                                          FrameSize& size, double timeoutSeconds) {
    Stream& s = *stream_;
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                       [&] { return s.fresh || !s.ended.empty(); });
    // Tested before the ending, so a last frame converted before the stream ended is still handed
    // out and Ended follows on the next call.
    if (s.fresh) {
        // Copied, not swapped: the Stream keeps its planes for the next conversion, and the
        // caller's vectors reuse their capacity.
        luma = s.luma;
        chroma = s.chroma;
        size = s.size;
        s.fresh = false;
        return Next::Frame;
    }
    return s.ended.empty() ? Next::Nothing : Next::Ended;
}

std::string PipeWireScreen::endReason() const {
    return stream_->endReason();
}

// Counts conversions, including frames overwritten before next() took them.
std::uint64_t PipeWireScreen::framesConverted() const {
    std::lock_guard lock(stream_->mutex);
    return stream_->converted;
}

// Sums the loop thread's time for the process events that gave a frame; those whose buffer was
// rejected add nothing.
double PipeWireScreen::cpuSeconds() const {
    std::lock_guard lock(stream_->mutex);
    return stream_->cpu;
}

}  // namespace ky::demo
