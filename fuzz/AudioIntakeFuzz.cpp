// The audio intake fed up to eight pushes of arbitrary stream descriptions, flags, types, rates and bytes
// into a receiver in its initial state: no fault, every delivery whole stereo frames below the 16-bit count,
// and plain stereo application audio at the requested rate with no microphone waiting comes out byte for
// byte.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "QuietPlatform.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenAudioReceiver.h"

namespace {

// One push as the input spells it, little-endian, then `patternLength` bytes:
//   int8 type, uint8 options (bit 0: no description, bit 1: null bytes), uint8 patternLength, uint8 unused,
//   uint32 mFormatFlags, uint32 mChannelsPerFrame, uint32 mBitsPerChannel, uint64 resampleRate,
//   float64 mSampleRate, uint32 length.
// The pattern is repeated to `length` (modulo 16385; with bit 31 set, modulo 800001), so buffers up to and
// past the intake's 768000 bytes cost no input, while most runs stay at the recorder's sizes and fast. A
// short last record reads as zeros.
struct Push {
    ky::SampleBuffer buffer;
    std::uint64_t rate = 0;
    std::int64_t type = 0;
    std::vector<std::uint8_t> bytes;
};

constexpr std::size_t kRecordSize = 36;
constexpr std::size_t kMaxLength = 800000;
constexpr std::size_t kUsualLength = 16384;

template <typename T>
T field(const std::uint8_t* record, std::size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// Reads one push from `in`, advancing it; false when nothing is left.
bool nextPush(std::span<const std::uint8_t>& in, Push& p) {
    if (in.empty()) return false;
    std::array<std::uint8_t, kRecordSize> record{};
    const std::size_t taken = std::min(in.size(), record.size());
    std::copy_n(in.begin(), taken, record.begin());
    in = in.subspan(taken);

    p.type = field<std::int8_t>(record.data(), 0);
    const auto options = field<std::uint8_t>(record.data(), 1);
    const std::size_t patternLength = std::min<std::size_t>(field<std::uint8_t>(record.data(), 2), in.size());
    ky::AudioStreamDescription d;
    d.mFormatFlags = field<std::uint32_t>(record.data(), 4);
    d.mChannelsPerFrame = field<std::uint32_t>(record.data(), 8);
    d.mBitsPerChannel = field<std::uint32_t>(record.data(), 12);
    p.rate = field<std::uint64_t>(record.data(), 16);
    d.mSampleRate = field<double>(record.data(), 24);
    const auto lengthField = field<std::uint32_t>(record.data(), 32);
    const std::size_t length = lengthField % ((lengthField >> 31) ? kMaxLength + 1 : kUsualLength + 1);

    p.bytes.assign(patternLength ? length : 0, 0);
    for (std::size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = in[i % patternLength];
    in = in.subspan(patternLength);

    std::optional<ky::AudioStreamDescription> description;
    if (!(options & 1)) description = d;
    p.buffer.audio = ky::AudioBuffer{(options & 2) ? nullptr : p.bytes.data(), p.bytes.size(), description};
    return true;
}

// One receiver for the whole run, put back to its initial state before each input: a fresh 7.7 MB object
// per input would cost more than the pushes. Nothing reads the stores past their indices, and the
// resamplers, which carry filter history, are dropped, so each input starts from the same state.
class ReusedReceiver final : public KYSrceenAudioReceiver {
public:
    void reset() {
        setupInit();
        resamplerAppLeft.reset();
        resamplerAppRight.reset();
        resampleMicLeft.reset();
        resampleMicRight.reset();
    }
};

// Interleaved 16-bit native stereo, at the requested rate: the one input the receiver passes on as it is.
bool passesUnchanged(const Push& p) {
    const auto& d = *p.buffer.audio->description;
    return p.type == 0 && p.buffer.audio->bytes && d.mChannelsPerFrame == 2 && d.mBitsPerChannel == 16 &&
           (d.mFormatFlags & (ky::kAudioFormatFlagIsFloat | ky::kAudioFormatFlagIsBigEndian |
                              ky::kAudioFormatFlagIsNonInterleaved)) == 0 &&
           d.mSampleRate == static_cast<double>(p.rate) &&
           p.bytes.size() <= sizeof(std::int16_t) * ky::kAudioReceiverBufferSamples;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ky::fuzz::silenceLog();
    std::span<const std::uint8_t> in(data, size);
    static const auto receiver = std::make_shared<ReusedReceiver>();
    receiver->reset();
    std::vector<std::uint8_t> delivered;
    auto delegate = std::make_shared<KYSrceenAudioReceiverDelegate>();
    delegate->onReceiveAudioData = [&delivered](const std::uint8_t* bytes, std::uint16_t length) {
        if (length % 4 != 0 || length > ky::kAudioReceiverMaxDeliveryBytes) __builtin_trap();
        delivered.insert(delivered.end(), bytes, bytes + length);  // every byte read, in bounds
    };
    receiver->setDelegate(delegate);

    bool micWaiting = false;
    Push p;
    for (int i = 0; i < 8 && nextPush(in, p); ++i) {
        delivered.clear();
        receiver->pushAudioCMSampleBuffer(p.buffer, p.rate, p.type);
        if (p.type == 1) micWaiting = true;
        if (p.buffer.audio->description && passesUnchanged(p) && !micWaiting) {
            const std::size_t whole = p.bytes.size() / 4 * 4;
            if (delivered.size() != whole ||
                (whole > 0 && std::memcmp(delivered.data(), p.bytes.data(), whole) != 0))
                __builtin_trap();
        }
    }
    return 0;
}
