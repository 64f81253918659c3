#include "PipeWireCamera.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/PipeWireLoop.h"

namespace ky::demo {

namespace {

constexpr auto kNodeWait = std::chrono::seconds(5);
// Buffers in flight: a consumer that holds a few frames (GStreamer's pipewiresrc asks for 8) still finds
// one free.
constexpr int kBuffers = 8, kMinBuffers = 2, kMaxBuffers = 16;
// The library's frame-rate limiter lets at most 30 frames a second through, at a rate that varies.
constexpr spa_fraction kVariableRate{0, 1};
constexpr spa_fraction kMaxRate{30, 1};

std::size_t i420Bytes(spa_rectangle size) {
    const std::size_t w = size.width, h = size.height;
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

// The one format offered: I420 of `size` in the BT.601 limited range the broadcaster converts with.
const spa_pod* i420Format(spa_pod_builder& b, spa_rectangle size) {
    spa_fraction rate = kVariableRate, maxRate = kMaxRate;
    // clang-format off
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(&b,
        SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
        SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_I420),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&maxRate),
        SPA_FORMAT_VIDEO_colorRange, SPA_POD_Id(SPA_VIDEO_COLOR_RANGE_16_235),
        SPA_FORMAT_VIDEO_colorMatrix, SPA_POD_Id(SPA_VIDEO_COLOR_MATRIX_BT601)));
    // clang-format on
}

// Memfd buffers of one block, the planes packed as the library delivers them.
const spa_pod* memfdBuffers(spa_pod_builder& b, spa_rectangle size) {
    // clang-format off
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(&b,
        SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(kBuffers, kMinBuffers, kMaxBuffers),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(i420Bytes(size))),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(size.width)),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    // clang-format on
}

const spa_pod* headerMeta(spa_pod_builder& b) {
    // clang-format off
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(&b,
        SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
        SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    // clang-format on
}

bool operator==(spa_rectangle a, spa_rectangle b) {
    return a.width == b.width && a.height == b.height;
}

}  // namespace

// The stream's events run on the loop's thread with the loop's lock held, and offer() takes it; onProcess
// runs on PipeWire's data thread within the graph's cycle (so that the buffer it queues goes out in that
// cycle), without it: what it shares is under frameMutex.
struct PipeWireCamera::Stream {
    struct Frame {
        Data i420;
        spa_rectangle size;
        double timestampMs;
    };

    std::unique_ptr<PipeWireLoop> pipewire;
    pw_thread_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
    bool published = false;  // from then on a failure is told on stderr, once
    bool failureTold = false;
    spa_rectangle offered{kWidthBeforeFirstFrame, kHeightBeforeFirstFrame};

    std::mutex frameMutex;
    std::optional<spa_rectangle> negotiated;  // frameMutex
    std::optional<Frame> newest;              // frameMutex
    std::uint64_t newestNumber = 0;           // frameMutex: frames offered so far
    std::uint64_t sentNumber = 0;             // frameMutex: the number of the newest frame sent
    std::uint32_t sequence = 0;               // the data thread's: buffers sent

    ~Stream() {
        if (!pipewire) return;
        PipeWireLoop::Lock lock(*pipewire);
        published = false;  // the end of the node is no failure
        if (stream) pw_stream_destroy(stream);
    }

    // Makes the node and waits until it is published; false with `error` set when it was not.
    bool start(const std::string& name, std::string& error) {
        if (!(pipewire = PipeWireLoop::connect("ky-pipewire", -1, error))) return false;
        loop = pipewire->loop();
        PipeWireLoop::Lock lock(*pipewire);
        return publish(name, error);
    }

    bool publish(const std::string& name, std::string& error) {
        stream = pw_stream_new(
            pipewire->core(), name.c_str(),
            pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                              PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME,
                              name.c_str(), PW_KEY_NODE_DESCRIPTION, name.c_str(), nullptr));
        if (!stream) return fail("cannot make the PipeWire stream", error);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = onStateChanged;
            e.param_changed = onParamChanged;
            e.add_buffer = onAddBuffer;
            e.remove_buffer = onRemoveBuffer;
            e.process = onProcess;
            e.trigger_done = onTriggerDone;
            return e;
        }();
        pw_stream_add_listener(stream, &listener, &events, this);
        PodSpace space;
        const spa_pod* params[] = {i420Format(space.builder, offered)};
        // The node drives its graph: a cycle runs when a frame comes, not at a rate of its own, and the
        // frame is queued within it (a buffer queued from the main loop can miss its cycle and be
        // dropped for the next). Its buffers are its own memfds: PipeWire's would be plain memory.
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS);
        if (const int res = pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
            res < 0)
            return fail(std::string("cannot connect the PipeWire stream: ") + std::strerror(-res), error);
        for (const auto until = std::chrono::steady_clock::now() + kNodeWait;
             state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING &&
             state != PW_STREAM_STATE_ERROR && std::chrono::steady_clock::now() < until;)
            pw_thread_loop_timed_wait(loop, 1);
        if (state == PW_STREAM_STATE_ERROR) return fail("PipeWire refused the node", error);
        if (state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING)
            return fail("PipeWire did not publish the node in time", error);
        published = true;
        return true;
    }

    bool fail(const std::string& reason, std::string& error) {
        error = reason;
        return false;
    }

    void offer(Frame frame) {
        const spa_rectangle size = frame.size;
        {
            std::lock_guard lock(frameMutex);
            newest = std::move(frame);
            ++newestNumber;
        }
        if (!(size == offered)) {
            offered = size;
            PodSpace space;
            const spa_pod* params[] = {i420Format(space.builder, offered)};
            // A consumer linked to the node negotiates the new size; the frame goes out once it has.
            pw_stream_update_params(stream, params, 1);
            return;
        }
        sendNewest();
    }

    // Runs a cycle of the graph, in which onProcess sends the newest frame (a frame that came during a
    // cycle gets the next one, from onTriggerDone). When another node drives the graph, its next cycle
    // sends it.
    void sendNewest() {
        if (state == PW_STREAM_STATE_STREAMING && pw_stream_is_driving(stream) && unsent())
            pw_stream_trigger_process(stream);
    }

    bool unsent() {
        std::lock_guard lock(frameMutex);
        return sentNumber != newestNumber;
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Stream*>(data);
        self->state = state;
        if (self->published && !self->failureTold &&
            (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)) {
            std::fprintf(stderr, "ky-host: the PipeWire camera stopped: %s\n",
                         error ? error : "disconnected");
            self->failureTold = true;
        }
        // A consumer that starts, or starts again, gets the newest frame at once.
        if (state == PW_STREAM_STATE_STREAMING) {
            std::unique_lock lock(self->frameMutex);
            self->sentNumber = 0;
            lock.unlock();
            self->sendNewest();
        }
        pw_thread_loop_signal(self->loop, false);
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Stream*>(data);
        if (id != SPA_PARAM_Format) return;
        spa_video_info_raw info{};
        const bool parsed = param && spa_format_video_raw_parse(param, &info) >= 0;
        {
            std::lock_guard lock(self->frameMutex);
            self->negotiated = parsed ? std::optional(info.size) : std::nullopt;
        }
        if (!parsed) return;
        PodSpace space;
        const spa_pod* params[] = {memfdBuffers(space.builder, info.size), headerMeta(space.builder)};
        pw_stream_update_params(self->stream, params, 2);
    }

    // One memfd of the negotiated frame's size, sealed at that size, for each buffer PipeWire makes.
    static void onAddBuffer(void* data, pw_buffer* buffer) {
        auto* self = static_cast<Stream*>(data);
        spa_data& block = buffer->buffer->datas[0];
        std::unique_lock lock(self->frameMutex);
        const std::optional<spa_rectangle> negotiated = self->negotiated;
        lock.unlock();
        if (!negotiated || !(block.type & (1u << SPA_DATA_MemFd))) return;
        const std::size_t size = i420Bytes(*negotiated);
        const int fd = ::memfd_create("ky-host-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) return;
        void* bytes = MAP_FAILED;
        if (::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
            ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0)
            bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (bytes == MAP_FAILED) {
            ::close(fd);
            return;
        }
        block.type = SPA_DATA_MemFd;
        block.flags = SPA_DATA_FLAG_READWRITE;
        block.fd = fd;
        block.mapoffset = 0;
        block.maxsize = static_cast<std::uint32_t>(size);
        block.data = bytes;
    }

    static void onRemoveBuffer(void*, pw_buffer* buffer) {
        spa_data& block = buffer->buffer->datas[0];
        if (block.type != SPA_DATA_MemFd || !block.data) return;
        ::munmap(block.data, block.maxsize);
        ::close(static_cast<int>(block.fd));
        block.data = nullptr;
    }

    static void onProcess(void* data) { static_cast<Stream*>(data)->process(); }
    static void onTriggerDone(void* data) { static_cast<Stream*>(data)->sendNewest(); }

    // The newest frame not sent yet, when it has the negotiated size, into a free buffer; the frame's
    // bytes are shared, so the lock is not held while they are copied.
    void process() {
        std::unique_lock lock(frameMutex);
        if (!newest || sentNumber == newestNumber || !negotiated || !(*negotiated == newest->size)) return;
        const Frame frame = *newest;
        const std::uint64_t number = newestNumber;
        lock.unlock();
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
        if (!buffer) return;  // all with the consumer: the next cycle sends the newest
        spa_buffer* b = buffer->buffer;
        spa_data& block = b->datas[0];
        const std::size_t size = frame.i420.size();
        if (!block.data || block.maxsize < size) {
            block.chunk->size = 0;
            pw_stream_queue_buffer(stream, buffer);
            return;
        }
        std::memcpy(block.data, frame.i420.bytes(), size);
        block.chunk->offset = 0;
        block.chunk->size = static_cast<std::uint32_t>(size);
        block.chunk->stride = static_cast<std::int32_t>(frame.size.width);
        block.chunk->flags = 0;
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
            header->flags = 0;
            header->offset = 0;
            header->pts = static_cast<std::int64_t>(frame.timestampMs * 1e6);
            header->dts_offset = 0;
            header->seq = sequence++;
        }
        pw_stream_queue_buffer(stream, buffer);
        lock.lock();
        sentNumber = number;
    }
};

std::unique_ptr<PipeWireCamera> PipeWireCamera::open(const std::string& name, std::string& error) {
    auto stream = std::make_unique<Stream>();
    if (!stream->start(name, error)) return nullptr;
    return std::unique_ptr<PipeWireCamera>(new PipeWireCamera(std::move(stream)));
}

PipeWireCamera::PipeWireCamera(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

PipeWireCamera::~PipeWireCamera() = default;

void PipeWireCamera::offer(const Data& i420, int width, int height, double timestampMs) {
    if (width <= 0 || height <= 0) return;
    const spa_rectangle size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    if (i420.size() != i420Bytes(size)) return;
    pw_thread_loop_lock(stream_->loop);
    stream_->offer({i420, size, timestampMs});
    pw_thread_loop_unlock(stream_->loop);
}

}  // namespace ky::demo
