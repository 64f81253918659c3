// Value and JSON reading of outside input: any bytes parse or fail cleanly, and what parses reads its
// numbers and writes back without faulting; a flat object read directly is the value nlohmann reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "RURedOvarazEda/Core/KYJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto value = ky::parseJson(text, &error);
    if (!value) return 0;
    (void)value->integerValue();
    (void)value->doubleValue();
    (void)value->holdsInteger();
    for (const auto& [key, entry] : value->dictionaryValue()) {
        (void)entry.integerValue();
        (void)entry.holdsInteger();
    }
    // Leading whitespace sends the text through nlohmann whichever way it was read: the same value.
    auto throughNlohmann = ky::parseJson(" " + std::string(text));
    if (!throughNlohmann || !(*throughNlohmann == *value)) __builtin_trap();
    auto again = ky::parseJson(ky::toJson(*value));
    if (!again) __builtin_trap();  // what was read must write back as valid JSON
    (void)value->description();
    return 0;
}
