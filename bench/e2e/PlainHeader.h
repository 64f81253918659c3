#pragma once
// The floor's header line: `{"<key>":<value>}` padded with spaces to the length of the library's header
// and ended by CR LF, built once; each message writes its value in.

#include <cstddef>
#include <string>
#include <string_view>

namespace ky::e2e {

class PlainHeader {
public:
    PlainHeader(std::string_view key, std::size_t size);
    /// The line with `value` (a JSON number) in place of the last one.
    const std::string& with(std::string_view value);

private:
    static constexpr std::size_t kValueRoom = 40;
    std::string line_;
    std::size_t valueAt_ = 0;
};

}  // namespace ky::e2e
