#include "RURedOvarazEda/Link/KYVideoHeadTemplate.h"

#include <cstring>
#include <new>
#include <string_view>

#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace ky {

namespace {

// Two stand-in timestamps whose texts share neither their first nor their last character, so that the
// two lines made with them agree exactly outside the timestamp.
constexpr double kFirstStandIn = 1.0, kSecondStandIn = 2.5;
constexpr std::string_view kFirstText = "1.0", kSecondText = "2.5";

// The info's timestamp when a template can take it: a double, as the conversion writes it.
const Value* plainTimestamp(const Value& info) {
    const Value* timestamp = info.find(KYScreenShareVideoFrameTimestampKey);
    return timestamp && timestamp->kind() == Value::Kind::Double ? timestamp : nullptr;
}

}  // namespace

Data VideoHeadTemplate::wholeHead(Value header) const {
    if (token_) header.set(KYScreenShareTokenKey, *token_);
    return buildFrameMessage(header, Data()).head;
}

bool VideoHeadTemplate::fits(const Value& info, std::size_t payloadSize) const {
    if (!before_ || payloadSize != payloadSize_ || !info.isDictionary()) return false;
    // Entry by entry, the timestamp aside: both are sorted by key.
    const Value::Dictionary& kept = info_.dictionaryValue();
    auto k = kept.begin();
    for (const auto& [key, value] : info.dictionaryValue()) {
        if (key == KYScreenShareVideoFrameTimestampKey) continue;
        if (k == kept.end() || k->first != key || !(k->second == value)) return false;
        ++k;
    }
    return k == kept.end();
}

void VideoHeadTemplate::make(const Value& info, std::size_t payloadSize) {
    before_.reset();
    Value header = makeVideoHeader(info, payloadSize);
    header.set(KYScreenShareVideoFrameTimestampKey, kFirstStandIn);
    const Data first = wholeHead(header);
    header.set(KYScreenShareVideoFrameTimestampKey, kSecondStandIn);
    const Data second = wholeHead(header);
    const std::string_view a = first.view(), b = second.view();
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        ++suffix;
    // Anything but the stand-ins' own texts between the two halves (no memory for a line, say), and
    // each head is built whole instead.
    if (a.substr(prefix, a.size() - prefix - suffix) != kFirstText ||
        b.substr(prefix, b.size() - prefix - suffix) != kSecondText)
        return;
    info_ = info;
    info_.mutableDictionary().erase(KYScreenShareVideoFrameTimestampKey);
    payloadSize_ = payloadSize;
    after_ = a.substr(a.size() - suffix);
    before_ = a.substr(0, prefix);
}

Data VideoHeadTemplate::head(const Value& info, std::size_t payloadSize) {
    const Value* timestamp = plainTimestamp(info);
    if (timestamp && !fits(info, payloadSize)) {
        try {
            make(info, payloadSize);
        } catch (const std::bad_alloc&) {
            before_.reset();
        }
    }
    if (!timestamp || !before_) return wholeHead(makeVideoHeader(info, payloadSize));
    char number[kJsonNumberRoom];
    const auto digits = static_cast<std::size_t>(writeJsonNumber(number, timestamp->doubleValue()) - number);
    std::uint8_t* out = nullptr;
    Data line = Data::allocate(before_->size() + digits + after_.size(), &out);
    if (!out) return line;
    std::memcpy(out, before_->data(), before_->size());
    std::memcpy(out + before_->size(), number, digits);
    std::memcpy(out + before_->size() + digits, after_.data(), after_.size());
    return line;
}

}  // namespace ky
