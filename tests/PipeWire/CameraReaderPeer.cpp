// A PipeWire client that takes a camera node as any application would (a pw_stream linked by the
// session manager to `target.object`), and tells what each buffer held: one JSON line on stdout per
// buffer with its memory type, the negotiated size, the header's PTS and sequence, the pattern's index
// and the monotonic clock at its arrival.
// Usage: CameraReaderPeer NODE_NAME BUFFERS TIMEOUT_SECONDS; exits 0 once it has read BUFFERS, 1 when
// the time ran out first, 2 for a bad command line or no daemon.

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/FramePattern.h"

namespace {

struct Reader {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_video_info_raw format{};
    int wanted = 0;
    int read = 0;
};

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

const char* memoryType(std::uint32_t type) {
    switch (type) {
        case SPA_DATA_MemPtr:
            return "MemPtr";
        case SPA_DATA_MemFd:
            return "MemFd";
        case SPA_DATA_DmaBuf:
            return "DmaBuf";
        default:
            return "other";
    }
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* reader = static_cast<Reader*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    spa_format_video_raw_parse(param, &reader->format);
    // Ask for the header, as a player that keeps time does, and take any memory that maps.
    std::uint8_t space[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, space, sizeof space);
    // clang-format off
    const spa_pod* params[] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(&b,
            SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
            SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header))))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(&b,
            SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
    // clang-format on
    pw_stream_update_params(reader->stream, params, 2);
}

void tell(Reader* reader, pw_buffer* buffer) {
    const spa_buffer* b = buffer->buffer;
    const spa_data& block = b->datas[0];
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
    const int width = static_cast<int>(reader->format.size.width);
    const int height = static_cast<int>(reader->format.size.height);
    nlohmann::json line = {{"type", memoryType(block.type)},
                           {"width", width},
                           {"height", height},
                           {"size", block.chunk->size},
                           {"arrivedNs", monotonicNanoseconds()}};
    if (header) line.update({{"pts", header->pts}, {"seq", header->seq}});
    if (block.data && block.chunk->size > 0)
        if (const auto index = ky::demo::FramePattern::decodeIndex(
                static_cast<const std::uint8_t*>(block.data) + block.chunk->offset,
                static_cast<std::size_t>(block.chunk->stride), width, height))
            line["index"] = *index;
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

// Every buffer that came since the last call, as a recorder takes them.
void onProcess(void* data) {
    auto* reader = static_cast<Reader*>(data);
    while (reader->read < reader->wanted)
        if (pw_buffer* buffer = pw_stream_dequeue_buffer(reader->stream)) {
            tell(reader, buffer);
            pw_stream_queue_buffer(reader->stream, buffer);
            ++reader->read;
        } else {
            return;
        }
    pw_main_loop_quit(reader->loop);
}

void onTimeout(void* data, std::uint64_t) {
    pw_main_loop_quit(static_cast<Reader*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: CameraReaderPeer NODE_NAME BUFFERS TIMEOUT_SECONDS\n");
        return 2;
    }
    pw_init(&argc, &argv);
    Reader reader;
    reader.wanted = std::atoi(argv[2]);
    reader.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(reader.loop);
    reader.stream = pw_stream_new_simple(
        loop, "ky-camera-reader",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                          "Camera", PW_KEY_TARGET_OBJECT, argv[1], nullptr),
        [] {
            static pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.param_changed = onParamChanged;
            events.process = onProcess;
            return &events;
        }(),
        &reader);
    std::uint8_t space[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, space, sizeof space);
    spa_rectangle minSize{1, 1}, maxSize{16384, 16384}, defaultSize{1280, 720};
    spa_fraction minRate{0, 1}, maxRate{1000, 1}, defaultRate{30, 1};
    // clang-format off
    const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(&b,
        SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
        SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_I420),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
    // clang-format on
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (!reader.stream ||
        pw_stream_connect(reader.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, &format, 1) < 0) {
        std::fprintf(stderr, "CameraReaderPeer: cannot connect to PipeWire\n");
        return 2;
    }
    spa_source* timer = pw_loop_add_timer(loop, onTimeout, &reader);
    timespec timeout{std::atoi(argv[3]), 0};
    pw_loop_update_timer(loop, timer, &timeout, nullptr, false);
    pw_main_loop_run(reader.loop);
    const bool complete = reader.read == reader.wanted;
    pw_loop_destroy_source(loop, timer);
    pw_stream_destroy(reader.stream);
    pw_main_loop_destroy(reader.loop);
    pw_deinit();
    return complete ? 0 : 1;
}
