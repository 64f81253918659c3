#pragma once
// JSON at the edge only: ky::Value to compact text and back (nlohmann::json underneath). Any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/KYExport.h"

namespace ky {

/// Compact JSON: no whitespace, so never a CR or LF byte; integers without fraction or exponent.
/// Data values are not JSON and are written as null.
KY_EXPORT std::string toJson(const Value& value);

/// Room enough for any double writeJsonNumber writes.
inline constexpr std::size_t kJsonNumberRoom = 64;
/// Writes `number` into `out` as toJson writes a double (the shortest text that reads back the same,
/// nlohmann's; "null" when not finite) and returns the end of what it wrote.
KY_EXPORT char* writeJsonNumber(char (&out)[kJsonNumberRoom], double number);

/// Parses one JSON text. On failure returns nothing and, when `error` is given, a readable reason.
/// Integers outside the signed 64-bit range become doubles.
KY_EXPORT std::optional<Value> parseJson(std::string_view text, std::string* error = nullptr);

}  // namespace ky
