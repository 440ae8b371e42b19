#include "font_8x8.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using Glyph = std::array<uint8_t, 8>;

Glyph glyph_of(char c)
{
    Glyph g;
    std::memcpy(g.data(), kFont8x8[static_cast<unsigned char>(c) - 0x20], g.size());
    return g;
}

std::string describe(char c)
{
    return std::string("glyph '") + c + "'";
}

TEST(Glyphs, SampleGlyphsHaveTheirExactBytes)
{
    EXPECT_EQ(glyph_of(' '), (Glyph{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(glyph_of('A'), (Glyph{0x38, 0x6C, 0xC6, 0xC6, 0xFE, 0xC6, 0xC6, 0x00}));
    EXPECT_EQ(glyph_of('?'), (Glyph{0x7C, 0xC6, 0x0C, 0x18, 0x18, 0x00, 0x18, 0x00}));
    EXPECT_EQ(glyph_of('g'), (Glyph{0x00, 0x00, 0x76, 0xCC, 0xCC, 0x7C, 0x0C, 0xF8}));
}

TEST(Glyphs, EveryVisibleCharacterLightsAPixel)
{
    for (char c = '!'; c <= '~'; ++c) {
        const Glyph g = glyph_of(c);
        bool lit = false;
        for (uint8_t row : g) lit = lit || row != 0;
        EXPECT_TRUE(lit) << describe(c) << " is blank";
    }
}

TEST(Glyphs, NoTwoCharactersShareAGlyph)
{
    for (char a = ' '; a <= '~'; ++a)
        for (char b = a + 1; b <= '~'; ++b)
            EXPECT_NE(glyph_of(a), glyph_of(b)) << describe(a) << " and " << describe(b) << " are identical";
}

// Text is drawn at an 8-pixel advance, so a lit rightmost column would make
// neighbouring characters run into each other.
TEST(Glyphs, RightmostColumnStaysDarkSoCharactersNeverTouch)
{
    for (char c = ' '; c <= '~'; ++c)
        for (int row = 0; row < 8; ++row) EXPECT_EQ(glyph_of(c)[row] & 0x01, 0) << describe(c) << " row " << row;
}

// Capitals and digits keep the bottom row dark so that rows of text stacked
// eight pixels apart stay separated.
TEST(Glyphs, CapitalsAndDigitsLeaveTheBottomRowDark)
{
    for (char c = 'A'; c <= 'Z'; ++c) EXPECT_EQ(glyph_of(c)[7], 0) << describe(c);
    for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(glyph_of(c)[7], 0) << describe(c);
}

}  // namespace
