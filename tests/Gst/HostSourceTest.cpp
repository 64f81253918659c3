// The plugin's two elements in real pipelines in this process, fed by a real ky-broadcast process through
// the process's one host: caps, timestamps, the pattern's frame index read back from the pixels, strides,
// renegotiation, shedding, the broadcast's end and loss, stopping while waiting, audio, and whole files
// written by the pipelines the README shows, read back with ffprobe.

#include <gst/audio/audio.h>
#include <gst/base/gstbasesink.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Examples/DemoPrograms.h"
#include "Examples/XServer.h"
#include "Gst/TestPipeline.h"
#include "common/FramePattern.h"
#include "common/JsonFile.h"
#include "common/Pacer.h"

namespace {

using namespace ky::demo::test;
using ky::demo::FramePattern;
using ky::gst::test::GstWithPlugin;
using ky::gst::test::TestPipeline;

// GoogleTest takes ownership of both environments and sets them up in the order they are
// registered, so the runtime folder is in place before GStreamer loads the plugin; they are torn
// down in the reverse order. The pointers exist to make the registration run before main.
const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new PrivateRuntime);
const auto* const kGst = ::testing::AddGlobalTestEnvironment(new GstWithPlugin);

constexpr double kFirstSampleSeconds = 20;  // the handshake, on a loaded machine
// 33,333,333 ns, one frame at the pattern's 30 frames a second; the least latency the video source
// may report.
constexpr GstClockTime kFramePeriod = GST_SECOND / 30;

// The pid keeps test processes running side by side apart, and the counter keeps tests within one
// process apart, as in group.gsttest.4711.0 and then group.gsttest.4711.1. A broadcast of one test
// thus cannot reach the pipeline of another.
std::string freshAppGroup() {
    static std::atomic<int> counter{0};
    return "group.gsttest." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// "G" in a pipeline description stands for the test's app group.
std::string withGroup(std::string description, const std::string& group) {
    // Searches from the start after each replacement, since a description may name two sources. It
    // ends because the group put in begins with a small "g" and no longer matches; a group that
    // began with "G" would be found again without end. 11 is the length of "app-group=G".
    for (std::size_t at; (at = description.find("app-group=G")) != std::string::npos;)
        description.replace(at, 11, "app-group=" + group);
    return description;
}

// ky-broadcast for the test's app group; killed by its pid at the end if it still runs.
class Broadcast {
public:
    // The caller's arguments come before the build's own options. A failed start is recorded but
    // does not stop the test, which then fails at its first pull with no sample to show.
    Broadcast(const std::string& group, std::vector<std::string> args, const fs::path& log) {
        std::vector<std::string> argv = {demoProgram("ky-broadcast"), "--app-group", group};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), kBuildOptions.begin(), kBuildOptions.end());
        EXPECT_TRUE(process_.start(argv, log.string())) << process_.error();
    }
    void signal(int number) { process_.signal(number); }

private:
    ky::tools::ChildProcess process_;
};

// Owns the one reference that pull() hands over and drops it at the end of the scope. The sample
// is null when the pull timed out, so a test checks it before it calls buffer() or caps(); what
// these return is borrowed and lives no longer than this object.
struct Sample {
    explicit Sample(GstSample* s) : sample(s) {}
    ~Sample() {
        if (sample) gst_sample_unref(sample);
    }
    Sample(const Sample&) = delete;
    Sample& operator=(const Sample&) = delete;
    GstBuffer* buffer() const { return gst_sample_get_buffer(sample); }
    GstStructure* caps() const { return gst_caps_get_structure(gst_sample_get_caps(sample), 0); }
    GstSample* sample;
};

// A buffer's timestamp is running time, counted from this base. Adding the two gives back the time
// on the pipeline's clock, which can be compared with the time of reception. The base is set as
// the pipeline starts to play, so read it after that.
GstClockTime baseTime(const TestPipeline& p) {
    return gst_element_get_base_time(p.element());
}

// The pattern's frame index in a video sample, read through GStreamer's own mapping (its meta, if any).
std::optional<std::uint32_t> frameIndex(const Sample& s) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(s.sample))) return std::nullopt;
    GstVideoFrame frame;
    // Mapping by way of GstVideoFrame takes strides and offsets from the buffer's meta when it has
    // one and from the caps' default layout when not. The same code therefore reads both the
    // packed and the copied frames.
    if (!gst_video_frame_map(&frame, &info, s.buffer(), GST_MAP_READ)) return std::nullopt;
    // Only the luma plane is decoded. It has to happen before the unmap below, as the plane's
    // pointer holds just while the frame is mapped.
    const auto index =
        FramePattern::decodeIndex(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                  static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)),
                                  GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
    gst_video_frame_unmap(&frame);
    return index;
}

// Makes the appsink take GstVideoMeta, as most elements that read raw video do: the meta is added as the
// allocation query reaches it (appsink itself answers none).
void acceptVideoMeta(const TestPipeline& p) {
    // Call this before play(), so that the probe is there when the source first asks how to
    // allocate. The pad is a reference of our own, given back below; the probe stays with the pad.
    GstPad* pad = gst_element_get_static_pad(p.byName("sink"), "sink");
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PUSH),
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            // PUSH makes the probe run on the query's way in, before the sink's own handler. What
            // is added stays in the query and goes back to the source, even though appsink leaves
            // it unanswered.
            GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
            if (GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION)
                gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
            return GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(pad);
}

// Pulls and drops samples until the bus has an EOS or an error, `seconds` at most; null when none came.
GstMessage* drainUntilEnd(const TestPipeline& p, double seconds) {
    // Takes turns of 20 ms between the bus and the samples. The pulling is needed: by default
    // appsink holds its EOS message back until its queued samples have been taken, so waiting on
    // the bus alone could last to the deadline. The caller owns the message returned.
    for (const double until = nowSeconds() + seconds; nowSeconds() < until;) {
        if (GstMessage* end = p.awaitEnd(0.02)) return end;
        if (GstSample* s = p.pull(0.02)) gst_sample_unref(s);
    }
    return nullptr;
}

// Only for an ERROR message, so callers check the type first; another type would leave `error`
// null. The text starts with the name of the element that posted it, such as "kyhostsrc0: ...",
// which lets a test see who reported the error.
std::string errorText(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + error->message;
    g_error_free(error);
    g_free(debug);
    return text;
}

// What the plugin's host has received, as the elements' "stats" tell it: the host is the plugin's own.
std::uint64_t hostFramesReceived() {
    // The element is never put in a pipeline; it is made just to read the property and then
    // dropped. The count runs on over the tests of this process, so a caller reads it before and
    // after and takes the difference. The structure read is a copy and is freed here.
    GstElement* element = gst_element_factory_make("kyhostsrc", nullptr);
    GstStructure* stats = nullptr;
    g_object_get(element, "stats", &stats, nullptr);
    guint64 frames = 0;
    EXPECT_TRUE(stats && gst_structure_get_uint64(stats, "video-frames-received", &frames));
    if (stats) gst_structure_free(stats);
    gst_object_unref(element);
    return frames;
}

class HostSourceTest : public ::testing::Test {
protected:
    // As a member of the fixture the folder outlives the locals of a test body, so pipelines and
    // broadcasters writing into it are gone before it is.
    TestFolder folder_;
    const std::string group_ = freshAppGroup();
};

// MARK: video

struct VideoCase {
    const char* name;
    std::vector<std::string> args;
    int width, height;
    // True makes the sink accept GstVideoMeta, and the frame's own tight rows are expected. False
    // leaves the sink without it, and the rows must then be in GStreamer's default layout.
    bool peerTakesMeta;
};

// Named, so that a case reads the same in every build (gtest would print the object's bytes).
void PrintTo(const VideoCase& c, std::ostream* out) {
    *out << c.name;
}

class VideoFramesTest : public HostSourceTest, public ::testing::WithParamInterface<VideoCase> {};

// The pipeline plays before the broadcaster starts, so the source has to wait for it. Twenty
// samples are then checked one by one, each against the one before it, and at last the latency the
// source reports. The first pull gets the long timeout for the handshake, the later ones 5 s.
TEST_P(VideoFramesTest, CapsStridesTimestampsAndIndicesAreThoseOfTheFramesSent) {
    const VideoCase& c = GetParam();
    TestPipeline p(withGroup("kyhostsrc app-group=G name=src ! appsink name=sink sync=false", group_));
    if (c.peerTakesMeta) acceptVideoMeta(p);
    ASSERT_TRUE(p.play());
    Broadcast broadcast(group_, c.args, folder_.path() / "broadcast.log");

    // Chroma is halved and rounded up. For 1170x2532 that is 585x1266, so luma is 2,962,440 bytes,
    // a chroma plane 740,610 and the whole packed frame 4,443,660.
    const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
    const gsize luma = static_cast<gsize>(c.width * c.height), chroma = static_cast<gsize>(cw * ch);
    GstClockTime lastPts = GST_CLOCK_TIME_NONE;
    std::optional<std::uint32_t> lastIndex;
    for (int n = 0; n < 20; ++n) {
        Sample s(p.pull(n == 0 ? kFirstSampleSeconds : 5));
        ASSERT_NE(s.sample, nullptr) << "sample " << n;
        // Taken right after the pull, so that the time the checks below need does not count
        // towards the frame's age.
        const std::int64_t receivedNs = ky::demo::Pacer::nowNanoseconds();
        const GstStructure* caps = s.caps();
        EXPECT_STREQ(gst_structure_get_name(caps), "video/x-raw");
        EXPECT_STREQ(gst_structure_get_string(caps, "format"), "I420");
        int width = 0, height = 0, num = -1, den = -1;
        EXPECT_TRUE(gst_structure_get_int(caps, "width", &width) &&
                    gst_structure_get_int(caps, "height", &height));
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        // In GStreamer's caps a framerate of 0/1 means a variable rate, and max-framerate then
        // gives its upper bound. The -1 start values keep a field that is missing from passing as
        // one that was read.
        EXPECT_TRUE(gst_structure_get_fraction(caps, "framerate", &num, &den) && num == 0 && den == 1);
        EXPECT_TRUE(gst_structure_get_fraction(caps, "max-framerate", &num, &den) && num == 30 && den == 1);
        EXPECT_TRUE(gst_structure_get_fraction(caps, "pixel-aspect-ratio", &num, &den) && num == 1 &&
                    den == 1);
        EXPECT_STREQ(gst_structure_get_string(caps, "colorimetry"), "bt601");
        EXPECT_STREQ(gst_structure_get_string(caps, "chroma-site"), "mpeg2");

        GstBuffer* buffer = s.buffer();
        const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
        if (c.peerTakesMeta) {
            ASSERT_NE(meta, nullptr);
            // The planes must follow one another without padding, and the meta must say so, as the
            // sizes and offsets here differ from what the caps alone imply at a width of 1170.
            EXPECT_EQ(gst_buffer_get_size(buffer), luma + 2 * chroma);
            EXPECT_EQ(meta->stride[0], c.width);
            EXPECT_EQ(meta->stride[1], cw);
            EXPECT_EQ(meta->stride[2], cw);
            EXPECT_EQ(meta->offset[1], luma);
            EXPECT_EQ(meta->offset[2], luma + chroma);
        } else {
            // With no meta a reader can only work the layout out from the caps, so the size must
            // be the default one. For 1170x2532 that is 1172 * 2532 + 2 * 588 * 1266 = 4,456,320
            // bytes, against 4,443,660 packed; passing the frame on uncopied would show here.
            GstVideoInfo defaults;
            gst_video_info_set_format(&defaults, GST_VIDEO_FORMAT_I420, static_cast<guint>(c.width),
                                      static_cast<guint>(c.height));
            EXPECT_EQ(meta, nullptr);
            EXPECT_EQ(gst_buffer_get_size(buffer), GST_VIDEO_INFO_SIZE(&defaults));
        }

        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        // Has to be checked before the sum below: the "none" value is the largest 64-bit number,
        // and adding the base time to it would wrap round.
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(pts));
        if (GST_CLOCK_TIME_IS_VALID(lastPts)) {
            EXPECT_GT(pts, lastPts) << "sample " << n;
        }
        // The frame's own timestamp, whole milliseconds of the media clock, taken before it was received.
        const auto stamped = static_cast<std::int64_t>(pts + baseTime(p));
        // A time read from the clock in nanoseconds on arrival would hardly be a multiple of
        // 1,000,000 in twenty samples running. The remainder is therefore zero only if the
        // sender's millisecond stamp came through the conversion to running time exactly.
        EXPECT_EQ(stamped % GST_MSECOND, 0) << "not the frame's timestamp";
        EXPECT_LE(stamped, receivedNs);
        EXPECT_LT(receivedNs - stamped, static_cast<std::int64_t>(GST_SECOND));
        // The first buffer starts the stream and is marked; a mark on a later one would announce a
        // gap, though the indices below must run on without one.
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT), n == 0) << "sample " << n;
        lastPts = pts;

        const auto index = frameIndex(s);
        ASSERT_TRUE(index) << "sample " << n << ": no frame index in the pixels";
        if (lastIndex) {
            // A step of exactly one shows that no frame was lost, repeated or reordered between
            // the sender and the sink. The index the pattern starts from does not matter, as the
            // first is merely noted.
            EXPECT_EQ(*index, *lastIndex + 1) << "sample " << n;
        }
        lastIndex = index;
    }

    gboolean live = FALSE;
    GstClockTime minLatency = 0, maxLatency = 0;
    // Asks the source element itself, so the answer has no share of the sink's. An unlimited
    // maximum also passes the last check, since GStreamer writes it as the largest value.
    GstQuery* latency = gst_query_new_latency();
    ASSERT_TRUE(gst_element_query(p.byName("src"), latency));
    gst_query_parse_latency(latency, &live, &minLatency, &maxLatency);
    gst_query_unref(latency);
    EXPECT_TRUE(live);
    EXPECT_GE(minLatency, kFramePeriod);
    EXPECT_GE(maxLatency, minLatency);
}

// A target of 0x0 leaves the frame at the pattern's size, as the expected 1170x2532 shows. The
// scaled case has rows of 360 and 180 bytes, both multiples of 4, so its packed and default
// layouts are equal; the two cases of width 1170 are the ones that tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Sizes, VideoFramesTest,
    ::testing::Values(
        // 1170 is not a multiple of 4: GStreamer's default rows are 1172 and 588 bytes, the frame's 1170,
        // 585.
        VideoCase{
            "Width1170Meta", {"--pattern", "1170x2532", "--target", "0x0", "--no-audio"}, 1170, 2532, true},
        VideoCase{"Width1170Copied",
                  {"--pattern", "1170x2532", "--target", "0x0", "--no-audio"},
                  1170,
                  2532,
                  false},
        VideoCase{"Scaled", {"--pattern", "1170x2532", "--target", "360x640", "--no-audio"}, 360, 640, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(HostSourceTest, CapsFollowTheFrameSizeMidStream) {
    TestPipeline p(withGroup("kyhostsrc app-group=G ! appsink name=sink sync=false", group_));
    acceptVideoMeta(p);
    ASSERT_TRUE(p.play());
    Broadcast broadcast(
        group_, {"--pattern", "1170x2532", "--target", "360x640", "--retarget", "180x320", "--no-audio"},
        folder_.path() / "broadcast.log");
    std::vector<std::pair<int, int>> sizes;
    // Runs until the first frame of width 180 or for 30 s. The check of the sizes after the loop
    // fails if the time ran out first.
    for (const double until = nowSeconds() + kFirstSampleSeconds + 10;
         nowSeconds() < until && (sizes.empty() || sizes.back().first != 180);) {
        Sample s(p.pull(1));
        // One second without a sample is no failure here, since the handshake may take longer; the
        // loop's deadline bounds the waiting.
        if (!s.sample) continue;
        int width = 0, height = 0;
        gst_structure_get_int(s.caps(), "width", &width);
        gst_structure_get_int(s.caps(), "height", &height);
        // The expected size comes from the caps of the same sample, for 360x640 230,400 + 2 *
        // 57,600 = 345,600 bytes. A buffer of the new size that still carried the old caps, or the
        // reverse, would fail here.
        EXPECT_EQ(gst_buffer_get_size(s.buffer()),
                  static_cast<gsize>(width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2)));
        EXPECT_TRUE(frameIndex(s)) << width << "x" << height;
        // Notes a size only when it differs from the last one. The list is thus the history of
        // changes, and a size in between or a switch back would appear as an extra entry.
        if (sizes.empty() || sizes.back() != std::pair{width, height}) sizes.emplace_back(width, height);
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{360, 640}, {180, 320}}));
}

TEST_F(HostSourceTest, FramesShedWhileDownstreamStallsAreMarkedDiscont) {
    // With max-buffers=1 and no dropping, appsink blocks the source's thread once one sample is
    // waiting. The frames then pile up in front of the source; an unbounded appsink would take
    // them all and nothing would be shed.
    TestPipeline p(withGroup("kyhostsrc app-group=G ! appsink name=sink sync=false max-buffers=1", group_));
    ASSERT_TRUE(p.play());
    Broadcast broadcast(group_, {"--pattern", "1170x2532", "--target", "180x320", "--no-audio"},
                        folder_.path() / "broadcast.log");
    Sample first(p.pull(kFirstSampleSeconds));
    ASSERT_NE(first.sample, nullptr);
    std::optional<std::uint32_t> last = frameIndex(first);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // 30 frames come, the queue holds 8
    bool discontAfterJump = false;
    // Frames held during the pause still come out, one in the appsink, one in the blocked push and
    // up to eight in the queue. The jump therefore falls well within 20 samples. Until then the
    // indices must run on unmarked; the first jump must carry the flag and ends the loop.
    for (int n = 0; n < 20 && !discontAfterJump; ++n) {
        Sample s(p.pull(5));
        ASSERT_NE(s.sample, nullptr);
        const auto index = frameIndex(s);
        // Tests `last` as well, because the first sample's index was stored unchecked and is
        // dereferenced below.
        ASSERT_TRUE(index && last);
        if (*index != *last + 1) {
            EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(s.buffer(), GST_BUFFER_FLAG_DISCONT))
                << *last << " then " << *index;
            discontAfterJump = true;
        } else {
            EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(s.buffer(), GST_BUFFER_FLAG_DISCONT)) << *index;
        }
        last = index;
    }
    EXPECT_TRUE(discontAfterJump) << "no frame was shed";
}

struct RotationCase {
    const char* orientation;  // the code ky-broadcast's frames carry
    const char* tag;          // image-orientation
};

// Named, so that a case reads the same in every build (gtest would print the object's bytes).
void PrintTo(const RotationCase& c, std::ostream* out) {
    *out << c.orientation;
}

class RotationTest : public HostSourceTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationTest, TheFramesRotationIsTheImageOrientationTag) {
    TestPipeline p(withGroup("kyhostsrc app-group=G ! appsink name=sink sync=false", group_));
    ASSERT_TRUE(p.play());
    Broadcast broadcast(group_,
                        {"--pattern", "1170x2532", "--target", "180x320", "--no-audio", "--orientation",
                         GetParam().orientation},
                        folder_.path() / "broadcast.log");
    Sample first(p.pull(kFirstSampleSeconds));
    ASSERT_NE(first.sample, nullptr);
    EXPECT_TRUE(frameIndex(first));
    // The bus keeps messages until they are taken, so a tag posted before this line is still
    // found. The filtered pop throws away the messages of other types that it passes.
    GstBus* bus = gst_element_get_bus(p.element());
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GST_MESSAGE_TAG);
    gst_object_unref(bus);
    ASSERT_NE(message, nullptr) << "no tag reached the sink";
    GstTagList* tags = nullptr;
    gst_message_parse_tag(message, &tags);
    gchar* orientation = nullptr;
    EXPECT_TRUE(gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &orientation));
    EXPECT_STREQ(orientation, GetParam().tag);
    g_free(orientation);
    gst_tag_list_unref(tags);
    gst_message_unref(message);
}

// CGImagePropertyOrientation codes: 6, the picture turned right; 8, turned left.
INSTANTIATE_TEST_SUITE_P(Orientations, RotationTest,
                         ::testing::Values(RotationCase{"6", "rotate-270"}, RotationCase{"8", "rotate-90"}));

TEST_F(HostSourceTest, ABroadcasterTakingOverIsADiscont) {
    TestPipeline p(withGroup("kyhostsrc app-group=G ! appsink name=sink sync=false", group_));
    ASSERT_TRUE(p.play());
    const std::vector<std::string> args = {"--pattern",  "1170x2532", "--target", "180x320",
                                           "--no-audio", "--seconds", "30"};
    Broadcast first(group_, args, folder_.path() / "first.log");
    // Left empty so that the second broadcaster can start in the middle of the loop, while the
    // first still has most of its 30 s to run. It is thus a takeover that is seen and not the
    // first one's end.
    std::optional<Broadcast> second;
    std::optional<std::uint32_t> last;
    for (int n = 0; n < 300; ++n) {
        Sample s(p.pull(n == 0 ? kFirstSampleSeconds : 5));
        ASSERT_NE(s.sample, nullptr) << "sample " << n;
        const auto index = frameIndex(s);
        ASSERT_TRUE(index);
        const bool discont = GST_BUFFER_FLAG_IS_SET(s.buffer(), GST_BUFFER_FLAG_DISCONT);
        if (last && *index < *last) {  // the newer broadcaster's pattern starts again at 0
            EXPECT_TRUE(discont) << *last << " then " << *index;
            return;
        }
        // `last` is empty just for the first sample, so this asks for the flag there and for none
        // on the samples up to the takeover.
        EXPECT_EQ(discont, !last) << "sample " << n;
        last = index;
        // By now the first pattern has counted to at least 10, so a pattern starting again is seen
        // as a smaller index, for example 45 followed by 0.
        if (n == 10) second.emplace(group_, args, folder_.path() / "second.log");
    }
    ADD_FAILURE() << "the second broadcaster did not take over";
}

// MARK: audio

class AudioBlocksTest : public HostSourceTest, public ::testing::WithParamInterface<int> {};

// Blocks are compared with the end of the one before, first through two seconds of steady sound
// and then over a pause made by stopping the broadcaster. The test is passed at the first DISCONT
// after that pause; 400 blocks without one are a failure.
TEST_P(AudioBlocksTest, TenMillisecondBlocksRunOnContinuouslyAndAGapIsADiscont) {
    const int rate = GetParam();
    TestPipeline p(withGroup("kyhostaudiosrc app-group=G name=src ! appsink name=sink sync=false", group_));
    ASSERT_TRUE(p.play());
    Broadcast broadcast(group_,
                        {"--pattern", "64x96", "--sample-rate", std::to_string(rate), "--seconds", "30"},
                        folder_.path() / "broadcast.log");
    GstClockTime next = GST_CLOCK_TIME_NONE;
    bool stopped = false;
    for (int n = 0; n < 400; ++n) {
        Sample s(p.pull(n == 0 ? kFirstSampleSeconds : 5));
        ASSERT_NE(s.sample, nullptr) << "block " << n;
        GstAudioInfo info;
        ASSERT_TRUE(gst_audio_info_from_caps(&info, gst_sample_get_caps(s.sample)));
        EXPECT_EQ(GST_AUDIO_INFO_FORMAT(&info), GST_AUDIO_FORMAT_S16LE);
        EXPECT_EQ(GST_AUDIO_INFO_LAYOUT(&info), GST_AUDIO_LAYOUT_INTERLEAVED);
        EXPECT_EQ(GST_AUDIO_INFO_CHANNELS(&info), 2);
        EXPECT_EQ(GST_AUDIO_INFO_RATE(&info), rate);
        GstBuffer* buffer = s.buffer();
        // A hundredth of a second of two 16-bit channels, 4 bytes a frame: 441 * 4 = 1764 bytes at
        // 44100 Hz and 480 * 4 = 1920 at 48000 Hz.
        EXPECT_EQ(gst_buffer_get_size(buffer), static_cast<gsize>(rate / 100 * 4));
        EXPECT_EQ(GST_BUFFER_DURATION(buffer), 10 * GST_MSECOND);
        const bool discont = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        // After the pause, blocks that were queued before it may still come. They are not marked
        // and go to the other branch, where they must run on as before; just a marked one is taken
        // as the far side of the gap.
        if (n == 0 || (stopped && discont)) {
            EXPECT_TRUE(discont);
            if (stopped) {
                // `next` is where the last block ended. A pause of one second must move the
                // timestamp by more than half of one, the rest being left for blocks that were
                // under way or sent in a burst afterwards.
                EXPECT_GT(pts, next + GST_SECOND / 2) << "the gap is not in the timestamps";
                return;
            }
        } else {
            EXPECT_FALSE(discont) << "block " << n;
            EXPECT_EQ(pts, next) << "block " << n;
        }
        next = pts + GST_BUFFER_DURATION(buffer);
        // Two seconds in, the broadcaster stops for one (below the host's silence limit), then goes on.
        if (n == 200) {
            // SIGSTOP freezes the process without ending its connection, so this is a gap and not
            // a loss. Meanwhile this thread sleeps without pulling, which does not stall the
            // source, as this appsink has no limit on its queue.
            broadcast.signal(SIGSTOP);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            broadcast.signal(SIGCONT);
            stopped = true;
        }
    }
    ADD_FAILURE() << "no DISCONT after the broadcaster's pause";
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioBlocksTest, ::testing::Values(44100, 48000));

// A newer broadcaster of the group takes over with another rate: the caps follow it, and its first block
// starts a new timeline.
TEST_F(HostSourceTest, AudioOfAnotherRateRenegotiatesTheCapsAndStartsWithADiscont) {
    TestPipeline p(withGroup("kyhostaudiosrc app-group=G name=src ! appsink name=sink sync=false", group_));
    ASSERT_TRUE(p.play());
    Broadcast first(group_, {"--pattern", "64x96", "--sample-rate", "44100", "--seconds", "30"},
                    folder_.path() / "first.log");
    // Gives 0 for caps that cannot be read as audio, which equals neither of the two rates.
    auto rateOf = [](const Sample& s) {
        GstAudioInfo info;
        return gst_audio_info_from_caps(&info, gst_sample_get_caps(s.sample)) ? GST_AUDIO_INFO_RATE(&info)
                                                                              : 0;
    };
    // Half a second at the first rate, so that the second broadcaster takes over a stream that is
    // already running and the caps have to change.
    for (int n = 0; n < 50; ++n) {
        Sample s(p.pull(n == 0 ? kFirstSampleSeconds : 5));
        ASSERT_NE(s.sample, nullptr) << "block " << n;
        ASSERT_EQ(rateOf(s), 44100);
    }
    Broadcast second(group_, {"--pattern", "64x96", "--sample-rate", "48000", "--seconds", "30"},
                     folder_.path() / "second.log");
    GstClockTime next = GST_CLOCK_TIME_NONE;
    for (int n = 0; n < 1000; ++n) {
        Sample s(p.pull(5));
        ASSERT_NE(s.sample, nullptr) << "block " << n;
        GstBuffer* buffer = s.buffer();
        if (rateOf(s) != 48000) continue;  // the first broadcaster's, until the second takes over
        // No block at the new rate has been seen yet, so this one starts the new timeline. It is
        // not compared with the old blocks' timestamps; from here on each block must begin where
        // the last one ended.
        if (next == GST_CLOCK_TIME_NONE) {
            EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT))
                << "the first at the new rate";
        } else {
            EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)) << "block " << n;
            EXPECT_EQ(GST_BUFFER_PTS(buffer), next) << "block " << n;
        }
        EXPECT_EQ(gst_buffer_get_size(buffer), static_cast<gsize>(480 * 4));
        next = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
        if (n > 100 && next != GST_CLOCK_TIME_NONE) return;
    }
    ADD_FAILURE() << "no block at the second broadcaster's rate";
}

// MARK: both elements

struct EndCase {
    const char* name;
    const char* element;
    bool killed;
};

// Named, so that a case reads the same in every build (gtest would print the object's bytes).
void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class BroadcastEndTest : public HostSourceTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(BroadcastEndTest, AFinishIsEosAndALossIsAnErrorNamingIt) {
    const EndCase& c = GetParam();
    TestPipeline p(withGroup(std::string(c.element) + " app-group=G ! appsink name=sink sync=false", group_));
    ASSERT_TRUE(p.play());
    // The broadcaster to be killed is given 60 s, so that it cannot finish by itself first and
    // turn the loss into a normal end. The other one finishes after 3 s, well inside the 15 s
    // waited below.
    Broadcast broadcast(group_, {"--pattern", "64x96", "--seconds", c.killed ? "60" : "3"},
                        folder_.path() / "broadcast.log");
    Sample first(p.pull(kFirstSampleSeconds));
    ASSERT_NE(first.sample, nullptr);
    if (c.killed) broadcast.signal(SIGKILL);
    // The host waits 2 s for a killed broadcaster to come back.
    GstMessage* end = drainUntilEnd(p, 15);
    ASSERT_NE(end, nullptr) << "neither EOS nor an error";
    if (c.killed) {
        ASSERT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_ERROR);
        const std::string text = errorText(end);
        EXPECT_NE(text.find("broadcaster was lost"), std::string::npos) << text;
        // Finding the name at position 0 shows that the source itself posted the error, since an
        // unnamed element is called after its factory with a number, as in "kyhostaudiosrc0".
        EXPECT_EQ(text.rfind(c.element, 0), 0u) << text;
    } else {
        EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS)
            << (GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR ? errorText(end) : "");
    }
    gst_message_unref(end);
}

INSTANTIATE_TEST_SUITE_P(Elements, BroadcastEndTest,
                         ::testing::Values(EndCase{"VideoFinished", "kyhostsrc", false},
                                           EndCase{"VideoLost", "kyhostsrc", true},
                                           EndCase{"AudioFinished", "kyhostaudiosrc", false},
                                           EndCase{"AudioLost", "kyhostaudiosrc", true}),
                         [](const auto& test) { return std::string(test.param.name); });

class ElementTest : public HostSourceTest, public ::testing::WithParamInterface<const char*> {};

// No broadcaster is started at all. A live source produces nothing in PAUSED, which GStreamer
// reports as NO_PREROLL; then the source is stopped while it waits.
TEST_P(ElementTest, IsLiveWithoutPrerollAndStopsWithinASecondWhileWaiting) {
    TestPipeline p(withGroup(std::string(GetParam()) + " app-group=G ! appsink name=sink", group_));
    EXPECT_EQ(gst_element_set_state(p.element(), GST_STATE_PAUSED), GST_STATE_CHANGE_NO_PREROLL);
    ASSERT_TRUE(p.play());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // waiting for a broadcast in create
    const double before = nowSeconds();
    // Going to NULL waits for the source's streaming thread to end. If the wait for a broadcast
    // could not be interrupted, this call would hang or return late, hence the time measured
    // around it.
    EXPECT_EQ(gst_element_set_state(p.element(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_LT(nowSeconds() - before, 1.0);
}

TEST_P(ElementTest, DescribesItsPropertiesAndRequiresTheAppGroup) {
    GstElement* element = gst_element_factory_make(GetParam(), nullptr);
    ASSERT_NE(element, nullptr);
    for (const char* name : {"app-group", "debug"}) {
        GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
        ASSERT_NE(property, nullptr) << name;
        EXPECT_GT(std::string(g_param_spec_get_blurb(property)).size(), 20u) << name;
        // The flag tells applications that the property may be changed in the NULL and READY
        // states, and so not once the element is running.
        EXPECT_TRUE(property->flags & GST_PARAM_MUTABLE_READY) << name;
    }
    gchar* group = nullptr;
    // Starts as TRUE, so that the FALSE expected below can only have been written by the
    // property's getter.
    gboolean debug = TRUE;
    g_object_get(element, "app-group", &group, "debug", &debug, nullptr);
    EXPECT_EQ(group, nullptr);
    EXPECT_FALSE(debug);
    gst_object_unref(element);

    TestPipeline p(std::string(GetParam()) + " ! appsink name=sink");
    // The result is not checked, because a source without a group may fail the state change at
    // once. What counts is the error on the bus and that its text names the property that is
    // missing.
    p.play();
    GstMessage* end = p.awaitEnd(5);
    ASSERT_NE(end, nullptr);
    ASSERT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_ERROR);
    EXPECT_NE(errorText(end).find("app-group"), std::string::npos) << errorText(end);
    gst_message_unref(end);
}

INSTANTIATE_TEST_SUITE_P(Elements, ElementTest, ::testing::Values("kyhostsrc", "kyhostaudiosrc"));

// MARK: display

// The frames the video sinks inside `pipeline` (autovideosink's choice among them) have rendered.
std::uint64_t framesRendered(GstElement* pipeline, std::string* sinks) {
    std::uint64_t rendered = 0;
    // Goes down into nested bins, as autovideosink is a bin with the real sink inside. The bin
    // itself is no base sink and is passed over, so its frames are counted once.
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (GST_IS_BASE_SINK(element)) {
            GstStructure* stats = nullptr;
            // A copy of the base sink's own statistics, freed below; "rendered" leaves out the
            // frames it dropped for being late.
            g_object_get(element, "stats", &stats, nullptr);
            guint64 count = 0;
            if (stats && gst_structure_get_uint64(stats, "rendered", &count)) rendered += count;
            if (stats) gst_structure_free(stats);
            *sinks += GST_OBJECT_NAME(gst_element_get_factory(element)) + std::string(" ");
        }
        // Releases the reference the iterator put in the value, which lets the same value take the
        // next element.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return rendered;
}

TEST_F(HostSourceTest, PlaysOnADisplay) {
    ASSERT_TRUE(XServer::installed()) << "Xvfb is not installed (scripts/setup installs it)";
    // The server must come first: its constructor sets DISPLAY, which the sink looks up when the
    // pipeline starts. Being declared first it is also destroyed last, after the pipeline has
    // closed its window.
    XServer x(640, 480, folder_.path() / "xvfb.log");
    ASSERT_FALSE(x.display().empty());
    TestPipeline p(withGroup("kyhostsrc app-group=G ! videoconvert ! autovideosink", group_));
    ASSERT_TRUE(p.play());
    Broadcast broadcast(group_,
                        {"--pattern", "1170x2532", "--target", "180x320", "--seconds", "3", "--no-audio"},
                        folder_.path() / "broadcast.log");
    GstMessage* end = p.awaitEnd(kFirstSampleSeconds + 15);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS)
        << (GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR ? errorText(end) : "");
    gst_message_unref(end);
    std::string sinks;
    // Read while the pipeline still exists, since the counts belong to its sinks. Three seconds at
    // 30 frames a second are about 90 frames; asking for more than 30 leaves room for late ones
    // dropped on a slow machine.
    EXPECT_GT(framesRendered(p.element(), &sinks), 30u) << sinks;
    // When no real sink works autovideosink falls back to a fakesink, which is a base sink too and
    // would count frames as rendered without showing any.
    EXPECT_EQ(sinks.find("fakesink"), std::string::npos) << sinks;
}

// MARK: files

struct FileCase {
    const char* name;
    const char* pipeline;  // "FILE" stands for the output file
    const char* file;
    // In the order of the streams in the file, which the comparison takes into account.
    std::vector<std::string> streams;  // codec types, as ffprobe lists them
};

// Named, so that a case reads the same in every build (gtest would print the object's bytes).
void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.name;
}

class RecordingTest : public HostSourceTest, public ::testing::WithParamInterface<FileCase> {};

// What ffprobe reads in a file: its streams' codec types and the frames its video decodes to.
struct Probed {
    std::vector<std::string> streams;
    std::uint64_t frames = 0;
};

Probed probe(const fs::path& file, const fs::path& log) {
    const std::string ffprobe = findProgram("ffprobe");
    EXPECT_FALSE(ffprobe.empty()) << "ffprobe is not installed (scripts/setup installs it)";
    Probed probed;
    // The output options strip section marks and keys, leaving one bare value a line, such as
    // "video" and then "audio"; the lines can thus be compared as they are.
    probed.streams = runToEnd({ffprobe, "-v", "error", "-show_entries", "stream=codec_type", "-of",
                               "default=nw=1:nk=1", file.string()},
                              log, 30)
                         .stdoutLines;
    // With -count_frames ffprobe decodes the whole stream and counts what comes out, and does not
    // rely on a number in the container's header. That takes longer, so this run gets 60 s.
    const Finished frames =
        runToEnd({ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=nb_read_frames", "-of", "default=nw=1:nk=1", file.string()},
                 log, 60);
    EXPECT_EQ(frames.stdoutLines.size(), 1u);
    if (frames.stdoutLines.size() == 1) probed.frames = std::stoull(frames.stdoutLines[0]);
    return probed;
}

const std::vector<std::string> kRecordedBroadcast = {"--pattern", "1170x2532", "--target",
                                                     "360x640",   "--seconds", "3"};

// Runs the pipeline in this process, where the host's own counter can be read. The file must then
// decode to exactly as many frames as arrived, so a frame shed by the source or lost in the
// encoder or muxer fails the test.
TEST_P(RecordingTest, TheFileHoldsEveryFrameTheHostReceived) {
    const FileCase& c = GetParam();
    const fs::path file = folder_.path() / c.file;
    std::string description = withGroup(c.pipeline, group_);
    // Replaces the first "FILE" alone, so a pipeline description must contain it exactly once;
    // without it the replace would throw.
    description.replace(description.find("FILE"), 4, file.string());
    const std::uint64_t receivedBefore = hostFramesReceived();
    {
        // The pipeline lives in a scope of its own, so it is shut down and the file closed before
        // ffprobe opens it.
        TestPipeline p(description);
        ASSERT_TRUE(p.play());
        Broadcast broadcast(group_, kRecordedBroadcast, folder_.path() / "broadcast.log");
        // The pipeline posts EOS once its file sink has received it, and by then the muxer has
        // written what it leaves for the end, such as the index of an MP4 file.
        GstMessage* end = p.awaitEnd(kFirstSampleSeconds + 15);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS)
            << (GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR ? errorText(end) : "");
        gst_message_unref(end);
    }
    const std::uint64_t received = hostFramesReceived() - receivedBefore;
    EXPECT_GT(received, 30u);
    const Probed probed = probe(file, folder_.path() / "ffprobe.log");
    EXPECT_EQ(probed.streams, c.streams);
    EXPECT_EQ(probed.frames, received);
}

// The same pipeline as the README runs it: gst-launch-1.0 finding the plugin of the build tree through
// GST_PLUGIN_PATH, and ending by itself at the broadcast's finish. A sanitizer build's plugin does not
// load into the uninstrumented gst-launch-1.0; the plain build runs this.
TEST_P(RecordingTest, GstLaunchRecordsTheBroadcastFromTheBuildTree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer build's plugin needs its runtime in gst-launch-1.0";
#endif
    const FileCase& c = GetParam();
    const fs::path file = folder_.path() / c.file;
    std::string description = withGroup(c.pipeline, group_);
    description.replace(description.find("FILE"), 4, file.string());
    const std::string launch = findProgram("gst-launch-1.0");
    ASSERT_FALSE(launch.empty()) << "gst-launch-1.0 is not installed (scripts/setup installs it)";
    ::setenv("GST_PLUGIN_PATH", fs::path(KY_GST_PLUGIN_FILE).parent_path().c_str(), 1);
    ::setenv("GST_REGISTRY", (folder_.path() / "registry.bin").c_str(), 1);  // the user's stays as it is
    // The registry is built first, so that the pipeline plays at once; the broadcaster, which calls
    // twice a second until a host answers, may start before it.
    const Finished inspected =
        runToEnd({findProgram("gst-inspect-1.0"), "kyhostsrc"}, folder_.path() / "inspect.log", 60);
    ASSERT_EQ(inspected.exitCode, 0) << "the plugin is not found through GST_PLUGIN_PATH";
    ky::tools::ChildProcess pipeline;
    // As a shell passes it: one argument a word.
    std::vector<std::string> argv = {launch, "-e"};
    // Splits at white space with no regard to quotes. This holds as long as neither the file's
    // path nor a property's value contains a blank.
    std::istringstream words(description);
    for (std::string word; words >> word;) argv.push_back(word);
    ASSERT_TRUE(pipeline.start(argv, (folder_.path() / "gst-launch.log").string()));
    // The host is now inside gst-launch-1.0, so hostFramesReceived() cannot see it. The
    // broadcaster's own figures, written to this file, take its place.
    const fs::path stats = folder_.path() / "broadcast-stats.json";
    std::vector<std::string> broadcaster = {demoProgram("ky-broadcast"), "--app-group", group_, "--stats",
                                            stats.string()};
    broadcaster.insert(broadcaster.end(), kRecordedBroadcast.begin(), kRecordedBroadcast.end());
    broadcaster.insert(broadcaster.end(), kBuildOptions.begin(), kBuildOptions.end());
    const Finished broadcast =
        runToEnd(broadcaster, folder_.path() / "broadcast.log", kFirstSampleSeconds + 15);
    EXPECT_EQ(broadcast.exitCode, 0);
    // Reads on until the process closes its output, so that a full pipe cannot keep it from
    // ending. The exit itself is waited for separately below.
    for (const double until = nowSeconds() + 15; !pipeline.outputClosed() && nowSeconds() < until;)
        pipeline.readLines(50);
    ASSERT_TRUE(pipeline.wait(5)) << "gst-launch-1.0 did not end at the broadcast's finish";
    EXPECT_EQ(pipeline.exitCode(), 0);

    const auto written = ky::demo::readJsonFile(stats.string());
    ASSERT_TRUE(written);
    const Probed probed = probe(file, folder_.path() / "ffprobe.log");
    EXPECT_EQ(probed.streams, c.streams);
    EXPECT_GT(probed.frames, 30u);
    // An upper limit and not an equality: the count is taken at the sending side, and the file
    // cannot hold more frames than were sent.
    EXPECT_LE(probed.frames, written->at("videoMessagesWritten").get<std::uint64_t>());
}

// Both recording tests run with each of these pipelines. In the Matroska one the two sources are
// linked to the muxer by its name, "mux.", and zerolatency keeps x264enc from holding frames back,
// for which the muxer would otherwise wait while the audio piled up in its queue.
INSTANTIATE_TEST_SUITE_P(
    Pipelines, RecordingTest,
    ::testing::Values(
        FileCase{
            "Mp4",
            "kyhostsrc app-group=G ! queue ! videoconvert ! x264enc tune=zerolatency ! mp4mux ! filesink "
            "location=FILE",
            "screen.mp4",
            {"video"}},
        FileCase{"MatroskaWithAudio",
                 "matroskamux name=mux ! filesink location=FILE "
                 "kyhostsrc app-group=G ! queue ! videoconvert ! x264enc tune=zerolatency ! mux. "
                 "kyhostaudiosrc app-group=G ! queue ! audioconvert ! audioresample ! opusenc ! mux.",
                 "screen.mkv",
                 {"video", "audio"}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
