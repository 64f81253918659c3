/*
 * Draws a thousand tokens from makePeerToken and checks their length, alphabet, uniqueness and
 * balance of set bits, then runs peerTokenMatches over a table of equal and unequal pairs.
 */
#include "RURedOvarazEda/Link/KYPeerToken.h"

#include <gtest/gtest.h>

#include <set>

namespace ky {
namespace {

TEST(PeerTokenTest, TokensAre128RandomBitsInHex) {
    std::set<std::string> seen;
    std::size_t ones = 0;
    for (int i = 0; i < 1000; ++i) {
        Error error;
        auto token = makePeerToken(&error);
        ASSERT_TRUE(token) << error.description();
        ASSERT_EQ(token->size(), 32u);
        ASSERT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(*token);
        // The alphabet check above must come first, since this digit arithmetic holds only for
        // lower-case hex: 'c' gives 12, which has two bits set.
        for (char c : *token)
            ones += static_cast<std::size_t>(__builtin_popcount(c <= '9' ? c - '0' : c - 'a' + 10));
    }
    EXPECT_EQ(seen.size(), 1000u);
    // 128,000 bits, half of them set give or take a few hundred (the spread is about 180).
    EXPECT_NEAR(static_cast<double>(ones), 64000.0, 1500.0);
}

TEST(PeerTokenTest, MatchingIsExact) {
    const std::string t = "00112233445566778899aabbccddeeff";
    // The near misses change only the last or the first digit, or the length by one, so a
    // comparison of just a prefix would fail.
    struct Case {
        std::string expected, presented;
        bool match;
    } cases[] = {
        {t, t, true},
        {t, "00112233445566778899aabbccddeefe", false},
        {t, "10112233445566778899aabbccddeeff", false},
        {t, t.substr(0, 31), false},
        {t, t + "0", false},
        {t, "", false},
        {"", "", false},
        {"", t, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected + " / " + c.presented);
        EXPECT_EQ(peerTokenMatches(c.expected, c.presented), c.match);
    }
}

}  // namespace
}  // namespace ky
