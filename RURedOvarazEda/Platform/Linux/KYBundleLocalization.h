#pragma once
// NSBundle's lookup on Linux: no app tables are bundled, so the default value or the key itself.

#include "RURedOvarazEda/Platform/KYLocalization.h"

namespace ky {

class BundleLocalization final : public Localization {
public:
    std::string localizedString(const std::string& key, const std::string& value,
                                const std::string& table) override;
};

}  // namespace ky
