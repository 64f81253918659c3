#include "RURedOvarazEda/Core/KYData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Support/LargestAllocation.h"

namespace ky {
namespace {

// Memory that cannot be had gives an empty Data, never an exception: a caller on a socket's or a
// queue's thread drops what it was for.
TEST(DataTest, AnAllocationThatCannotBeHadIsEmptyAndNeverThrows) {
    const std::string bytes(4096, 'b');
    test::LargestAllocation bound(1024);
    struct Case {
        std::size_t size;
        bool had;
    };
    for (const Case& c : {Case{1024, true}, Case{1025, false}, Case{4096, false}}) {
        SCOPED_TRACE(c.size);
        std::uint8_t* writable = reinterpret_cast<std::uint8_t*>(1);
        Data allocated;
        EXPECT_NO_THROW(allocated = Data::allocate(c.size, &writable));
        EXPECT_EQ(allocated.size(), c.had ? c.size : 0u);
        EXPECT_EQ(writable != nullptr, c.had);
        EXPECT_EQ(allocated.bytes(), writable);
        Data copied;
        EXPECT_NO_THROW(copied = Data::copy(bytes.data(), c.size));
        EXPECT_EQ(copied.view(), c.had ? std::string_view(bytes).substr(0, c.size) : std::string_view());
    }
}

}  // namespace
}  // namespace ky
