#pragma once
// ky::Localization: the main bundle's localized string lookup. Any thread.

#include <string>

#include "RURedOvarazEda/KYExport.h"

namespace ky {

class KY_EXPORT Localization {
public:
    virtual ~Localization() = default;
    /// The text for `key` in `table` (empty: the default table); `value` when the key has no entry and
    /// is not empty, else the key itself.
    virtual std::string localizedString(const std::string& key, const std::string& value,
                                        const std::string& table) = 0;
};

}  // namespace ky
