// The settings file as another process of the user may have left it, fed as arbitrary text. Checked: no
// fault; every journal entry reads; and every value read back keeps itself through the file: encoding
// what was decoded and decoding that again gives the same value, so a value one process reads and
// writes back reaches the next reader unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "QuietPlatform.h"
#include "RURedOvarazEda/Platform/Linux/KYSettingsStoreFile.h"
#include "RURedOvarazEda/Platform/Linux/KYSettingsValueCodec.h"

namespace {

[[noreturn]] void failed() {
    __builtin_trap();
}

void checkKeepsItself(const ky::Value& encoded) {
    const ky::Value read = ky::decodeSettingsValue(encoded);
    if (!(ky::decodeSettingsValue(ky::encodeSettingsValue(read)) == read)) failed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ky::fuzz::silenceLog();
    const std::optional<ky::SettingsVersion> version =
        ky::parseSettingsVersion(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!version) return 0;
    for (const auto& [key, value] : version->values) checkKeepsItself(value);
    for (const ky::Value& entry : version->changes) checkKeepsItself(ky::settingsChangeAt(entry).value);
    return 0;
}
