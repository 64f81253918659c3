#pragma once
// ky::Size: a width and a height as doubles (CGSize).

namespace ky {

struct Size {
    double width = 0;
    double height = 0;
};

}  // namespace ky
