#pragma once
// Reading the entries of a message dictionary as the host's conversions and audio store do. Pure; any
// thread.

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace ky {

/// A header number read for a property of type T: a number whose integer part (toward zero) lies in T's
/// range. Anything else (text, null, a number out of range) reads as 0.
template <typename T>
T numberEntry(const Value& value) {
    if (!value.isNumber()) return 0;
    if (value.kind() == Value::Kind::Double) {
        const double whole = std::trunc(value.doubleValue());
        // T's maximum + 1 is a power of two, exact as a double.
        const double above = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
        if (!(whole >= static_cast<double>(std::numeric_limits<T>::min()) && whole < above)) return 0;
        return static_cast<T>(whole);
    }
    const std::int64_t integer = value.integerValue();
    return std::in_range<T>(integer) ? static_cast<T>(integer) : 0;
}

/// The payload under "data", when it is bytes.
inline const Data* payloadOf(const Value& message) {
    const Value* data = message.find(KYScreenShareVideoFrameDataKey);  // the audio key is the same string
    return data && data->isData() ? &data->dataValue() : nullptr;
}

}  // namespace ky
