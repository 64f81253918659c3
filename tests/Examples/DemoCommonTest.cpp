// The demo programs' shared code: Y4M and stats files, also on a disk that fills, and the frame-index
// pattern through real libyuv scaling.

#include <gtest/gtest.h>
#include <libyuv.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "SmallDisk.h"
#include "common/FramePattern.h"
#include "common/JsonFile.h"
#include "common/Y4mReader.h"
#include "common/Y4mWriter.h"
#include "tools/CommandLine.h"

namespace ky::tools {
// A size reads as WxH in test names and messages (gtest would print the object's bytes).
void PrintTo(const FrameSize& size, std::ostream* out) {
    *out << size.width << "x" << size.height;
}
}  // namespace ky::tools

namespace {

using ky::demo::FramePattern;
using ky::demo::Y4mReader;
using ky::demo::Y4mWriter;
using ky::demo::test::SmallDisk;
using ky::tools::FrameSize;

// A folder for one test's files, removed with all its contents when the object goes. The name
// depends on the process id alone, so two objects alive at once in a process would share the
// folder and the first to go would empty it for both.
class TempDir {
public:
    TempDir()
        : path_(std::filesystem::temp_directory_path() / ("ky-demo-common-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The stream is a temporary, so it is flushed and closed at the end of the statement and a reader
// can open the file straight afterwards.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Builds a frame whose bytes depend on position and frame number, so that shifted bytes or swapped
// frames fail a comparison. Values wrap at 256: byte 40 of frame 2 is 280 + 62 = 342, stored as
// 86.
std::vector<std::uint8_t> numberedFrame(std::size_t size, int frame) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + frame * 31);
    return bytes;
}

// ---- Y4M

TEST(Y4m, WrittenFramesReadBackInOrderAndRewind) {
    TempDir dir;
    const std::string path = dir.file("a.y4m");
    // The second size has two odd sides: 33x17 has 561 luma bytes and two chroma planes of 17x9 =
    // 153, which makes 867 bytes a frame.
    for (FrameSize size : {FrameSize{64, 48}, FrameSize{33, 17}}) {
        Y4mWriter writer(path, size.width, size.height, 30000, 1001);
        ASSERT_TRUE(writer.ok());
        for (int f = 0; f < 3; ++f) {
            auto frame = numberedFrame(writer.frameSize(), f);
            ASSERT_TRUE(writer.writeFrame(frame.data(), frame.size()));
        }
        // A frame one byte short must be refused without leaving anything in the file; the reads
        // below would otherwise find more than three frames.
        EXPECT_FALSE(writer.writeFrame(nullptr, writer.frameSize() - 1));
        ASSERT_TRUE(writer.close());

        Y4mReader reader(path);
        ASSERT_TRUE(reader.ok()) << reader.error();
        EXPECT_EQ(reader.width(), size.width);
        EXPECT_EQ(reader.height(), size.height);
        EXPECT_NEAR(reader.framesPerSecond(0), 29.97, 0.01);
        // Odd sides round the chroma planes up.
        EXPECT_EQ(reader.chromaPlaneSize(), static_cast<std::size_t>((size.width + 1) / 2) *
                                                static_cast<std::size_t>((size.height + 1) / 2));
        // The second pass shows that rewind works after the end has been reached and goes back to
        // the first frame, not to the start of the header.
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<std::uint8_t> frame(reader.frameSize());
            std::span<std::uint8_t> all(frame);
            for (int f = 0; f < 3; ++f) {
                ASSERT_TRUE(reader.readFrame(all.first(reader.lumaSize()), all.subspan(reader.lumaSize())));
                EXPECT_EQ(frame, numberedFrame(reader.frameSize(), f)) << "frame " << f << " pass " << pass;
            }
            EXPECT_FALSE(reader.readFrame(all.first(reader.lumaSize()), all.subspan(reader.lumaSize())));
            EXPECT_TRUE(reader.ok()) << "the end of the file is not an error";
            ASSERT_TRUE(reader.rewind());
        }
    }
}

TEST(Y4m, HeaderFieldsAndFrameParameters) {
    TempDir dir;
    const std::string path = dir.file("b.y4m");
    // Fields in any order, frame parameters after FRAME, no colour space (4:2:0 by default).
    std::string text = "YUV4MPEG2 Ip H2 A1:1 W4 F25:1 XCOMMENT=x\nFRAME Ixyz\n";
    // A 4x2 picture has 8 luma bytes and two chroma planes of 2x1, so the frame ends with two
    // bytes of U and then two of V.
    text += std::string(8, 'y') + "uuvv";
    writeText(path, text);
    Y4mReader reader(path);
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(reader.width(), 4);
    EXPECT_EQ(reader.height(), 2);
    EXPECT_EQ(reader.framesPerSecond(0), 25);
    std::vector<std::uint8_t> luma(8), chroma(4);
    ASSERT_TRUE(reader.readFrame(luma, chroma));
    EXPECT_EQ(chroma, (std::vector<std::uint8_t>{'u', 'u', 'v', 'v'}));
}

TEST(Y4m, RejectsWhatIsNotEightBitFourTwoZero) {
    TempDir dir;
    const std::string path = dir.file("c.y4m");
    // Apart from the empty file, each header has one thing wrong: the signature, a missing, zero
    // or negative side, characters after a number, a chroma layout or bit depth other than 8-bit
    // 4:2:0, or a line padded with 5000 spaces.
    const std::vector<std::string> headers = {
        "",
        "RIFF1234 W4 H2\n",
        "YUV4MPEG2 H2 F25:1\n",
        "YUV4MPEG2 W0 H2\n",
        "YUV4MPEG2 W4 H-2\n",
        "YUV4MPEG2 W4x H2\n",
        "YUV4MPEG2 W4 H2 C444\n",
        "YUV4MPEG2 W4 H2 C422\n",
        "YUV4MPEG2 W4 H2 Cmono\n",
        "YUV4MPEG2 W4 H2 C420p10\n",
        "YUV4MPEG2 W4 H2" + std::string(5000, ' ') + "\n",
    };
    for (const auto& header : headers) {
        writeText(path, header);
        Y4mReader reader(path);
        EXPECT_FALSE(reader.ok()) << "accepted: " << header.substr(0, 40);
    }
    EXPECT_FALSE(Y4mReader(dir.file("missing.y4m")).ok());
}

TEST(Y4m, DamagedFramesAreErrors) {
    TempDir dir;
    const std::string path = dir.file("d.y4m");
    // The first body has the right marker but 11 of the 12 bytes that a 4x2 frame needs; the
    // second has all 12 behind a wrong marker. The header is good in both, so the reader only
    // fails once a frame is read.
    for (const std::string& body : {std::string("FRAME\nyyyyyyyyuuv"), std::string("FROME\nyyyyyyyyuuvv")}) {
        writeText(path, "YUV4MPEG2 W4 H2\n" + body);
        Y4mReader reader(path);
        ASSERT_TRUE(reader.ok());
        std::vector<std::uint8_t> luma(8), chroma(4);
        EXPECT_FALSE(reader.readFrame(luma, chroma));
        EXPECT_FALSE(reader.ok()) << body;
    }
}

// A disk that fills in the middle of a frame: the frame is cut back off, so the file holds the header
// and the whole frames the writer took, and nothing more goes in.
class Y4mOnAFullDisk : public ::testing::TestWithParam<FrameSize> {};

TEST_P(Y4mOnAFullDisk, KeepsWholeFramesOnly) {
    if (!SmallDisk::canMount()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const FrameSize size = GetParam();
    // Luma plus two chroma planes with their sides rounded up. In the file each frame takes 6
    // bytes more, the length of the line "FRAME\n", which is why the sums below use frameBytes +
    // 6.
    const std::size_t frameBytes =
        static_cast<std::size_t>(size.width) * size.height +
        2 * static_cast<std::size_t>((size.width + 1) / 2) * ((size.height + 1) / 2);
    // Five and a half frames: the disk fills inside one.
    SmallDisk disk((frameBytes + 6) * 11 / 2);
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const std::string path = (disk.path() / "a.y4m").string();
    Y4mWriter writer(path, size.width, size.height, 30, 1);
    ASSERT_TRUE(writer.ok()) << writer.error();
    // Taken before any frame is written, so the header must already be in the file by now; the
    // size check below builds on this number.
    const auto headerBytes = std::filesystem::file_size(path);
    // Counts the frames the writer reported as written. The file is later held to exactly this
    // number, both by its size and by reading it back. For 33x17 the disk asked for is 873 * 11 /
    // 2 = 4801 bytes; with 4 KiB pages that becomes 8192, room for nine frames and well under the
    // loop's limit of 20.
    int taken = 0;
    // tmpfs rounds the disk up to whole pages: a few frames more at most.
    for (int f = 0; f < 20 && writer.ok(); ++f) {
        const auto frame = numberedFrame(writer.frameSize(), f);
        taken += writer.writeFrame(frame.data(), frame.size()) ? 1 : 0;
    }
    ASSERT_FALSE(writer.ok()) << "the disk never filled";
    EXPECT_EQ(writer.error(), "No space left on device");
    // A failure has to stick: after the cut a later frame is refused too, and close reports false
    // although the file left behind can be read.
    const auto frame = numberedFrame(writer.frameSize(), 0);
    EXPECT_FALSE(writer.writeFrame(frame.data(), frame.size())) << "it took a frame after the failure";
    EXPECT_FALSE(writer.close());

    EXPECT_EQ(std::filesystem::file_size(path),
              headerBytes + static_cast<std::size_t>(taken) * (frameBytes + 6));
    Y4mReader reader(path);
    ASSERT_TRUE(reader.ok()) << reader.error();
    std::vector<std::uint8_t> read(reader.frameSize());
    std::span<std::uint8_t> all(read);
    for (int f = 0; f < taken; ++f) {
        ASSERT_TRUE(reader.readFrame(all.first(reader.lumaSize()), all.subspan(reader.lumaSize()))) << f;
        EXPECT_EQ(read, numberedFrame(reader.frameSize(), f)) << "frame " << f;
    }
    // The read after the last whole frame must be a plain end of file. Remains of the cut frame
    // would turn it into an error, as in DamagedFramesAreErrors.
    EXPECT_FALSE(reader.readFrame(all.first(reader.lumaSize()), all.subspan(reader.lumaSize())));
    EXPECT_TRUE(reader.ok()) << reader.error();
}

INSTANTIATE_TEST_SUITE_P(Sizes, Y4mOnAFullDisk,
                         ::testing::Values(FrameSize{64, 48}, FrameSize{33, 17}, FrameSize{720, 1280}),
                         [](const ::testing::TestParamInfo<FrameSize>& size) {
                             // Goes through the PrintTo above and gives names such as 64x48. Test
                             // names may hold only letters, digits and underscores, which a dump
                             // of the object's bytes would not keep to.
                             return ::testing::PrintToString(size.param);
                         });

// ---- Stats files

TEST(JsonFile, AFullDiskKeepsTheFileBeforeAndLeavesNoTemporary) {
    if (!SmallDisk::canMount()) GTEST_SKIP() << "mounting a tmpfs needs root";
    SmallDisk disk(16 * 1024);
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const std::string path = (disk.path() / "stats.json").string();
    ASSERT_TRUE(ky::demo::writeJsonFile(path, {{"run", 1}}));
    {
        // The rest of the disk taken, a page at a time.
        std::ofstream filler(disk.path() / "filler", std::ios::binary);
        // Eight pages are 32 KiB, twice the disk asked for, so space runs out before the loop
        // does. The flush after each page makes a failed write show in the stream's state, which
        // ends the loop. The file stays after the block, so the space remains taken.
        const std::string page(4096, 'x');
        for (int i = 0; i < 8 && filler; ++i) filler << page << std::flush;
    }
    std::string error;
    // The padding alone is larger than any space left, so this write has to fail part way. The
    // checks after it want the first document still readable under the same path and no file
    // beside it.
    EXPECT_FALSE(ky::demo::writeJsonFile(path, {{"run", 2}, {"padding", std::string(8192, 'p')}}, &error));
    EXPECT_EQ(error, "No space left on device");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(ky::demo::readJsonFile(path), nlohmann::json({{"run", 1}}));
}

// ---- The frame-index pattern, through the same libyuv calls as the library's conversion

struct Nv12 {
    int width, height;
    // Both planes are packed without padding between rows. uv holds U and V bytes in turn, one
    // pair for each 2x2 block, with odd sides rounded up: 33x17 gives 9 rows of 34 bytes.
    std::vector<std::uint8_t> y, uv;
    Nv12(int w, int h)
        : width(w),
          height(h),
          y(static_cast<std::size_t>(w) * h),
          uv(static_cast<std::size_t>((w + 1) / 2) * 2 * static_cast<std::size_t>((h + 1) / 2)) {}
    // In bytes, not pairs, and so even for an odd width too; it is the row length that both libyuv
    // and FramePattern are given.
    std::size_t chromaStride() const { return static_cast<std::size_t>((width + 1) / 2) * 2; }
};

// NV12 -> I420, then point-sampled scaling to `out`; returns the scaled luma plane.
std::vector<std::uint8_t> convertAndScale(const Nv12& src, FrameSize out) {
    // All three planes share one buffer, in the order Y, U, V. cw and ch are rounded up in the
    // same way as in Nv12; if they differed, the conversion would write past a plane or leave part
    // of it unset.
    const int w = src.width, h = src.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<std::uint8_t> i420(static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>(cw) * ch);
    std::uint8_t* u = i420.data() + static_cast<std::size_t>(w) * h;
    std::uint8_t* v = u + static_cast<std::size_t>(cw) * ch;
    libyuv::NV12ToI420(src.y.data(), w, src.uv.data(), static_cast<int>(src.chromaStride()), i420.data(), w,
                       u, cw, v, cw, w, h);
    const int ow = out.width, oh = out.height, ocw = (ow + 1) / 2, och = (oh + 1) / 2;
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(ow) * oh +
                                     2 * static_cast<std::size_t>(ocw) * och);
    std::uint8_t* su = scaled.data() + static_cast<std::size_t>(ow) * oh;
    std::uint8_t* sv = su + static_cast<std::size_t>(ocw) * och;
    // Without a filter each output pixel is a copy of one source pixel. The painted blocks
    // therefore keep their exact levels, with no blended values along their edges.
    libyuv::I420Scale(i420.data(), w, u, cw, v, cw, w, h, scaled.data(), ow, su, ocw, sv, ocw, ow, oh,
                      libyuv::kFilterNone);
    // Luma comes first in the buffer, so shrinking it drops just the chroma, which decodeIndex
    // does not take.
    scaled.resize(static_cast<std::size_t>(ow) * oh);
    return scaled;
}

TEST(FramePattern, IndexSurvivesPointSampledScaling) {
    struct Case {
        FrameSize source;
        std::vector<FrameSize> outputs;
    };
    // The outputs cover the unchanged size, shrinking, enlarging and changed proportions, such as
    // a portrait source squeezed into 1280x720. The smallest, 16x48, leaves very few pixels for
    // each block of the code.
    const std::vector<Case> cases = {
        {{1170, 2532},
         {{1170, 2532}, {720, 1280}, {888, 1920}, {540, 1168}, {462, 1000}, {64, 96}, {1280, 720}}},
        {{360, 640}, {{360, 640}, {2000, 3000}, {16, 48}, {100, 50}}},
        {{1920, 1080}, {{1280, 720}, {34, 50}}},
    };
    // Includes both sides of the carry from the lowest byte into the next (255 and 256) and the
    // largest index, with all bits set.
    const std::vector<std::uint32_t> indices = {0,   1,        2,        255,
                                                256, 0x7FFFFF, 0xABCDEF, FramePattern::kIndexMask};
    for (const auto& c : cases) {
        Nv12 frame(c.source.width, c.source.height);
        // The pattern paints through these pointers straight into the frame's vectors, so the
        // frame must outlive it and its planes must not be resized.
        FramePattern pattern(frame.y.data(), static_cast<std::size_t>(frame.width), frame.uv.data(),
                             frame.chromaStride(), frame.width, frame.height);
        for (std::uint32_t index : indices) {
            // The frame is reused for all indices, so each one has to overwrite the one before it
            // completely. The factor gives moveTo a different value each time; the largest,
            // 0xFFFFFF * 7 = 117440505, still fits in 32 bits.
            pattern.moveTo(index * 7);
            pattern.paintIndex(index);
            for (FrameSize out : c.outputs) {
                auto luma = convertAndScale(frame, out);
                auto decoded = FramePattern::decodeIndex(luma.data(), static_cast<std::size_t>(out.width),
                                                         out.width, out.height);
                ASSERT_TRUE(decoded.has_value()) << c.source.width << "x" << c.source.height << " -> "
                                                 << out.width << "x" << out.height << " index " << index;
                EXPECT_EQ(*decoded, index);
            }
        }
    }
}

TEST(FramePattern, IndexWrapsAtTwentyFourBits) {
    Nv12 frame(64, 96);
    FramePattern pattern(frame.y.data(), 64, frame.uv.data(), frame.chromaStride(), 64, 96);
    // The mask plus 1 wraps to 0, so the mask plus 6 wraps to 5: 0xFFFFFF + 6 = 0x1000005, whose
    // low 24 bits are 5.
    pattern.paintIndex(FramePattern::kIndexMask + 6);
    EXPECT_EQ(FramePattern::decodeIndex(frame.y.data(), 64, 64, 96), 5u);
}

TEST(FramePattern, PicturesWithoutAValidCodeDecodeToNothing) {
    const int w = 320, h = 480;
    Nv12 frame(w, h);
    FramePattern pattern(frame.y.data(), w, frame.uv.data(), frame.chromaStride(), w, h);
    pattern.paintIndex(1234);
    ASSERT_EQ(FramePattern::decodeIndex(frame.y.data(), w, w, h), 1234u);

    // One block flipped: the checksum no longer matches.
    auto flipped = frame.y;
    // Inverts the top left 40x20 pixels (320 / 8 by 480 / 24). This is done on a copy, because the
    // frame itself must keep its valid code for the geometry checks at the end.
    for (int y = 0; y < h / 24; ++y)
        for (int x = 0; x < w / 8; ++x) flipped[static_cast<std::size_t>(y) * w + x] ^= 0xFF;
    EXPECT_FALSE(FramePattern::decodeIndex(flipped.data(), w, w, h));

    // Grey, black, white and noise: no valid code, and never a fault.
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> others;
    for (std::uint8_t level : {std::uint8_t{128}, std::uint8_t{16}, std::uint8_t{235}})
        others.emplace_back(static_cast<std::size_t>(w) * h, level);
    // The reference stays valid only while nothing more is added to the vector, so the noise is
    // filled in before the list is used and is its last entry. The fixed seed gives the same noise
    // on each run.
    auto& noise = others.emplace_back(static_cast<std::size_t>(w) * h);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    for (const auto& picture : others) EXPECT_FALSE(FramePattern::decodeIndex(picture.data(), w, w, h));

    // Too small or inconsistent geometry.
    EXPECT_FALSE(FramePattern::decodeIndex(frame.y.data(), w, FramePattern::kMinWidth - 1, h));
    // The frame still carries the valid code 1234, so a refusal here comes from the geometry and
    // not from the picture. A stride of w - 1 is shorter than a row, which would make rows
    // overlap.
    EXPECT_FALSE(FramePattern::decodeIndex(frame.y.data(), w, w, FramePattern::kMinHeight - 1));
    EXPECT_FALSE(FramePattern::decodeIndex(frame.y.data(), w - 1, w, h));
    EXPECT_FALSE(FramePattern::decodeIndex(nullptr, w, w, h));
}

}  // namespace
