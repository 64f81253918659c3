#include "e2e/PlainHeader.h"

#include <algorithm>

namespace ky::e2e {

PlainHeader::PlainHeader(std::string_view key, std::size_t size) {
    line_ = "{\"" + std::string(key) + "\":";
    valueAt_ = line_.size();
    line_.resize(std::max(size, valueAt_ + kValueRoom + 3), ' ');
    line_.replace(line_.size() - 3, 3, "}\r\n");
}

const std::string& PlainHeader::with(std::string_view value) {
    value = value.substr(0, kValueRoom);
    // Spaces over the last value first: a shorter one must not keep its digits.
    line_.replace(valueAt_, kValueRoom, kValueRoom, ' ');
    line_.replace(valueAt_, value.size(), value);
    return line_;
}

}  // namespace ky::e2e
