#pragma once
// How a settings value keeps its kind through the settings file's JSON: data as base64 under a one-key
// dictionary {"$data": ...}, and dictionary keys that start with '$' with one more '$', so that no
// dictionary is taken for data. Pure functions; any thread.

#include "RURedOvarazEda/Core/KYValue.h"

namespace ky {

/// The value as the file holds it.
Value encodeSettingsValue(const Value& value);
/// The value an encoded one stands for; data whose base64 is broken reads as null.
Value decodeSettingsValue(const Value& encoded);
/// Levels of arrays and dictionaries in `value`: 0 for a plain one.
int settingsValueDepth(const Value& value);

}  // namespace ky
