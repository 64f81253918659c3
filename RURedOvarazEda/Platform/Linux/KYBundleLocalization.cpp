/*
 * Looks nothing up: returns the given default text, or the key when that text is empty.
 */
#include "RURedOvarazEda/Platform/Linux/KYBundleLocalization.h"

namespace ky {

std::string BundleLocalization::localizedString(const std::string& key, const std::string& value,
                                                const std::string& table) {
    (void)table;
    return value.empty() ? key : value;
}

}  // namespace ky
