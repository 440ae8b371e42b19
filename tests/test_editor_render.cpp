// The editor's frame, drawn by render with SDL's software renderer into a
// surface and checked pixel for pixel: every expected text is worked out
// from the bits of kFont8x8, and every expected colour is written out here.
#include "editor/editor_harness.h"
#include "editor/fill_count.h"
#include "font_8x8.h"

#include <array>
#include <cstring>
#include <map>
#include <vector>

namespace {

using namespace editor_test;

constexpr uint32_t CLEAR = 0x141820;
constexpr uint32_t EVEN_ROW = 0x14181F;
constexpr uint32_t ODD_ROW = 0x191D26;
constexpr uint32_t HOVERED_ROW = 0x2A3040;
constexpr uint32_t SELECTED_ROW = 0x402030;
constexpr uint32_t BUTTON = 0x304878;
constexpr uint32_t HOVERED_BUTTON = 0x4878B0;
constexpr uint32_t OUTLINE = 0x6088C0;
constexpr uint32_t STATUS_BAR = 0x202632;
constexpr uint32_t SCROLL_TRACK = 0x191D26;
constexpr uint32_t SCROLL_THUMB = 0x6088C0;

// A text expected at (x, y) in a colour; a later text covers an earlier one.
// A cut text shows the cut sign in cell cut_at, whatever character s holds
// there.
struct Text {
    int x;
    int y;
    std::string s;
    uint32_t color;
    size_t cut_at = std::string::npos;
    const uint8_t* glyph = nullptr;  // drawn in every cell instead of the font's, when set
};

// The cut sign: an ellipsis of three one-pixel dots, two rows high, on the
// baseline of the cell.
constexpr uint8_t kEllipsis[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x54, 0x54, 0x00};

// Returns whether cell i of text t lights pixel (col, row); only printable
// ASCII is expected here, other bytes are written as '?'.
bool lit(const Text& t, size_t i, int col, int row)
{
    if (t.glyph != nullptr) return t.glyph[row] & (0x80 >> col);
    if (i == t.cut_at) return kEllipsis[row] & (0x80 >> col);
    char c = t.s[i];
    EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "expected texts are printable ASCII";
    return kFont8x8[c - 0x20][row] & (0x80 >> col);
}

class Screen : public testing::Test {
protected:
    void SetUp() override
    {
        surface_ = SDL_CreateRGBSurfaceWithFormat(0, 820, 620, 32, SDL_PIXELFORMAT_ARGB8888);
        ASSERT_NE(surface_, nullptr) << SDL_GetError();
        renderer_ = SDL_CreateSoftwareRenderer(surface_);
        ASSERT_NE(renderer_, nullptr) << SDL_GetError();
        reset_editor("keymap.cfg");
    }

    void TearDown() override
    {
        SDL_DestroyRenderer(renderer_);
        SDL_FreeSurface(surface_);
    }

    // Draws one frame with the mouse away from every button.
    void draw(int mx = -1, int my = -1) { render(renderer_, mx, my); }

    uint32_t pixel(int x, int y) const
    {
        const auto* row = static_cast<const uint8_t*>(surface_->pixels) + y * surface_->pitch;
        return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
    }

    // Every pixel of `area` has the colour of the last of `texts` that lights
    // it, or `background` where none does.
    testing::AssertionResult pixels_are(SDL_Rect area, const std::vector<Text>& texts, uint32_t background) const
    {
        for (int y = area.y; y < area.y + area.h; ++y) {
            for (int x = area.x; x < area.x + area.w; ++x) {
                uint32_t expected = background;
                for (const Text& t : texts) {
                    int col = x - t.x;
                    int row = y - t.y;
                    if (col < 0 || row < 0 || row >= 8 || col >= 8 * static_cast<int>(t.s.size())) continue;
                    if (lit(t, col / 8, col % 8, row)) expected = t.color;
                }
                if (pixel(x, y) != expected) {
                    return testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is 0x" << std::hex
                                                       << pixel(x, y) << ", expected 0x" << expected;
                }
            }
        }
        return testing::AssertionSuccess();
    }

    // Row i's band at the given scroll position holds its fill and its three
    // texts and nothing else.
    // Row i's band from `left` (16, or 24 past the margin that holds the
    // keyboard cursor's marker) to its right end.
    testing::AssertionResult row_is(int i, int scroll, uint32_t fill, uint32_t text_color, const std::string& action,
                                    const std::string& key, const std::string& flags, int left = 16) const
    {
        int y = 70 + (i - scroll) * 14;
        return pixels_are(
            {left, y, 804 - left, 14},
            {{24, y + 3, action, text_color}, {156, y + 3, key, text_color}, {336, y + 3, flags, 0x8899AA}}, fill);
    }

    SDL_Surface* surface_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
};

const std::string kHelp = "Click row -> press key. ESC cancels. Ctrl+S save, Ctrl+Q quit.";

std::vector<Text> top_band(const std::string& file_line, uint32_t file_color)
{
    return {{16, 14, "Halcyra - Keymap Editor", 0xFFFFFF},
            {16, 30, file_line, file_color},
            {16, 46, kHelp, 0x99AABB},
            {24, 56, "ACTION", 0xFFCC44},
            {156, 56, "KEY", 0xFFCC44},
            {336, 56, "FLAGS", 0xFFCC44}};
}

TEST_F(Screen, TopBandShowsTitleFileLineHelpAndHeadersOnClearColour)
{
    draw();
    EXPECT_TRUE(pixels_are({0, 0, 820, 70}, top_band("File: keymap.cfg   (46 entries)", 0xAAAACC), CLEAR));
}

TEST_F(Screen, FileLineTurnsYellowWithUnsavedChanges)
{
    change_editor([](Editor& e) { e.file_rows.pop_back(); });  // a row the file lacks
    draw();
    EXPECT_TRUE(pixels_are({0, 0, 820, 70}, top_band("File: keymap.cfg   *UNSAVED*   (46 entries)", 0xFFCC44), CLEAR));
}

// A character outside ASCII is one '?', whatever the length of its UTF-8
// sequence (here 2 and 4 bytes); a byte of no whole sequence (a stray
// continuation byte, a sequence cut short) and a control character are one
// '?' each.
TEST_F(Screen, CharactersOutsidePrintableAsciiShowAsOneQuestionMarkEach)
{
    change_editor([&](Editor& e) { e.cfg_path = "caf\xC3\xA9\x7F\x01_\xF0\x9F\x8E\xAE_\x80_\xE2\x80x.cfg"; });
    draw();
    EXPECT_TRUE(pixels_are({0, 0, 820, 70}, top_band("File: caf???_?_?_??x.cfg   (46 entries)", 0xAAAACC), CLEAR));
}

// The file line holds 100 cells from x = 16 to the window's right edge, the
// last ending at x = 816. A path too long for it gives way in its middle:
// the line's end, "*UNSAVED*" and the entry count, stays on screen.
struct FileLineCase {
    const char* name;
    std::string path;
    bool dirty;
    Text shown;
};

class ScreenFileLine : public Screen, public testing::WithParamInterface<FileLineCase> {};

TEST_P(ScreenFileLine, KeepsItsEndInSight)
{
    const FileLineCase& c = GetParam();
    change_editor([&](Editor& e) { e.cfg_path = c.path; });
    if (c.dirty) change_editor([](Editor& e) { e.file_rows.pop_back(); });  // a row the file lacks
    draw();
    uint32_t color = c.dirty ? 0xFFCC44 : 0xAAAACC;
    std::vector<Text> texts = top_band("", color);
    texts[1] = c.shown;
    texts[1].color = color;
    EXPECT_TRUE(pixels_are({0, 0, 820, 70}, texts, CLEAR));
}

const std::string kLongPath = "/home/" + std::string(200, 'a') + std::string(200, 'b') + "/keymap.cfg";

INSTANTIATE_TEST_SUITE_P(
    Paths, ScreenFileLine,
    testing::Values(
        FileLineCase{"NinetyNineCells",
                     "/tmp/" + std::string(73, 'p'),
                     false,
                     {16, 30, "File: /tmp/" + std::string(73, 'p') + "   (46 entries)", 0}},
        FileLineCase{"HundredCellsFillTheLine",
                     "/tmp/" + std::string(74, 'p'),
                     false,
                     {16, 30, "File: /tmp/" + std::string(74, 'p') + "   (46 entries)", 0}},
        FileLineCase{
            "OneCellTooLong",
            "/tmp/" + std::string(75, 'p'),
            false,
            {16, 30, "File: /tmp/" + std::string(34, 'p') + "." + std::string(39, 'p') + "   (46 entries)", 0, 45}},
        FileLineCase{"Long",
                     kLongPath,
                     false,
                     {16, 30,
                      "File: /home/" + std::string(33, 'a') + "." + std::string(28, 'b') + "/keymap.cfg   (46 entries)",
                      0, 45}},
        FileLineCase{"LongAndUnsaved",
                     kLongPath,
                     true,
                     {16, 30,
                      "File: /home/" + std::string(27, 'a') + "." + std::string(22, 'b') +
                          "/keymap.cfg   *UNSAVED*   (46 entries)",
                      0, 39}}),
    [](const auto& info) { return info.param.name; });

struct RowCase {
    const char* name;
    int row;
    int hover;
    int selected;
    bool modified;
    uint32_t fill;
    uint32_t text;
    const char* action;
    const char* key;
    const char* flags;
};

class ScreenRow : public Screen, public testing::WithParamInterface<RowCase> {};

TEST_P(ScreenRow, HasItsFillAndTexts)
{
    const RowCase& c = GetParam();
    change_editor([&](Editor& e) { e.hover_row = c.hover; });
    change_editor([&](Editor& e) { e.selected_row = c.selected; });
    change_editor([&](Editor& e) { e.rows[c.row].modified = c.modified; });
    draw();
    EXPECT_TRUE(row_is(c.row, 0, c.fill, c.text, c.action, c.key, c.flags));
}

const char* const kPlaceholder = "<press key... ESC=cancel>";

INSTANTIATE_TEST_SUITE_P(
    States, ScreenRow,
    testing::Values(RowCase{"Even", 0, -1, -1, false, EVEN_ROW, 0xDDDDDD, "LEFT", "LEFT", "key=0x200"},
                    RowCase{"Odd", 1, -1, -1, false, ODD_ROW, 0xDDDDDD, "RIGHT", "RIGHT", "key=0x100"},
                    RowCase{"BothValues", 8, -1, -1, false, EVEN_ROW, 0xDDDDDD, "S", "s", "key=0x80 spec=0x918B"},
                    RowCase{"OnlySpec", 13, -1, -1, false, ODD_ROW, 0xDDDDDD, "LALT", "LALT", "spec=0x91A4"},
                    RowCase{"NoValues", 31, -1, -1, false, ODD_ROW, 0xDDDDDD, "F12", "F12", "-"},
                    RowCase{"Hovered", 2, 2, -1, false, HOVERED_ROW, 0xDDDDDD, "UP", "UP", "key=0x800"},
                    RowCase{"Modified", 5, -1, -1, true, ODD_ROW, 0x88FF88, "SPACE", "SPACE", "key=0x8000"},
                    RowCase{"HoveredAndModified", 4, 4, -1, true, HOVERED_ROW, 0x88FF88, "TAB", "TAB", "key=0x2000"},
                    RowCase{"Selected", 3, -1, 3, false, SELECTED_ROW, 0xFFFF66, "DOWN", kPlaceholder, ""},
                    RowCase{"SelectedWinsOverHoveredAndModified", 6, 6, 6, true, SELECTED_ROW, 0xFFFF66, "RETURN",
                            kPlaceholder, ""}),
    [](const auto& info) { return info.param.name; });

// The placeholder runs 20 pixels into the flags column: it is drawn whole,
// and the row's flags, here the longest of the defaults, are left out.
TEST_F(Screen, WaitingRowShowsItsWholePromptAndNoFlags)
{
    change_editor([&](Editor& e) { e.selected_row = 8; });
    draw();
    EXPECT_TRUE(row_is(8, 0, SELECTED_ROW, 0xFFFF66, "S", kPlaceholder, ""));
    EXPECT_TRUE(row_is(9, 0, ODD_ROW, 0xDDDDDD, "D", "d", "key=0x4000"));
}

TEST_F(Screen, KeyWithoutTokenShowsQuestionMark)
{
    change_editor([&](Editor& e) { e.rows[0].sdl_key = 0xDF; });  // sharp s: SDL names no such key
    draw();
    EXPECT_TRUE(row_is(0, 0, EVEN_ROW, 0xDDDDDD, "LEFT", "?", "key=0x200"));
}

// ---- cut columns ----

// An action name ends before the KEY column: 16 characters fit its 132
// pixels, and a longer name shows 15 and the cut sign.
struct ActionCase {
    const char* name;
    std::string action;
    Text shown;
};

class ScreenAction : public Screen, public testing::WithParamInterface<ActionCase> {};

TEST_P(ScreenAction, StaysInItsColumn)
{
    change_editor([&](Editor& e) { e.rows[0].action = GetParam().action; });
    change_editor([&](Editor& e) { e.rows[1].action = GetParam().action; });
    change_editor([&](Editor& e) { e.rows[1].modified = true; });
    draw();
    Text shown = GetParam().shown;
    EXPECT_TRUE(pixels_are(
        {16, 70, 788, 14},
        {{24, 73, shown.s, 0xDDDDDD, shown.cut_at}, {156, 73, "LEFT", 0xDDDDDD}, {336, 73, "key=0x200", 0x8899AA}},
        EVEN_ROW));
    EXPECT_TRUE(pixels_are(
        {16, 84, 788, 14},
        {{24, 87, shown.s, 0x88FF88, shown.cut_at}, {156, 87, "RIGHT", 0x88FF88}, {336, 87, "key=0x100", 0x8899AA}},
        ODD_ROW));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ScreenAction,
    testing::Values(ActionCase{"SixteenFit", "ABCDEFGHIJKLMNOP", {24, 73, "ABCDEFGHIJKLMNOP", 0}},
                    ActionCase{"SeventeenAreCut", "ABCDEFGHIJKLMNOPQ", {24, 73, "ABCDEFGHIJKLMNO.", 0, 15}},
                    ActionCase{"LongestTheReaderTakes", std::string(4096, 'W'), {24, 73, std::string(16, 'W'), 0, 15}},
                    ActionCase{"NonAsciiCharactersTakeOneCellEach",
                               "\xC3\xA9t\xC3\xA9_\xC3\xA9t\xC3\xA9_d\xC3\xA9j\xC3\xA0",
                               {24, 73, "?t?_?t?_d?j?", 0}},
                    ActionCase{"NonAsciiCharactersAreCutAsOneCellEach",
                               "\xC3\xA9t\xC3\xA9_\xC3\xA9t\xC3\xA9_d\xC3\xA9j\xC3\xA0_\xE2\x82\xACuro!",
                               {24, 73, "?t?_?t?_d?j?_?u.", 0, 15}}),
    [](const auto& info) { return info.param.name; });

// No key token or flags text of the format reaches its column's end, so
// these are drawn directly: the key column ends where FLAGS begins, the
// flags column where the scrollbar's margin does.
struct ColumnCase {
    const char* name;
    int x;
    int right;
    size_t length;
    size_t cells;
};

class ScreenColumn : public Screen, public testing::WithParamInterface<ColumnCase> {};

TEST_P(ScreenColumn, CutsTextWhereTheNextColumnBegins)
{
    const ColumnCase& c = GetParam();
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('A' + i % 26);
    set_color(renderer_, CLEAR, 255);
    SDL_RenderClear(renderer_);
    draw_column_text(renderer_, c.x, c.right, 300, text, 0xDDDDDD);
    SDL_RenderPresent(renderer_);
    Text shown{c.x, 300, text.substr(0, c.cells), 0xDDDDDD, c.length > c.cells ? c.cells - 1 : std::string::npos};
    EXPECT_TRUE(pixels_are({0, 296, 820, 16}, {shown}, CLEAR));
}

INSTANTIATE_TEST_SUITE_P(Columns, ScreenColumn,
                         testing::Values(ColumnCase{"KeyFits", 156, 336, 22, 22},
                                         ColumnCase{"KeyCut", 156, 336, 40, 22},
                                         ColumnCase{"FlagsFit", 336, 804, 58, 58},
                                         ColumnCase{"FlagsCut", 336, 804, 59, 58}),
                         [](const auto& info) { return info.param.name; });

// A cut name costs the fills of what is shown, however long it is.
TEST_F(Screen, CutNamesCostNoMoreThanNamesThatFill)
{
    change_editor([](Editor& e) {
        for (EditableRow& row : e.rows) row.action = std::string(16, 'W');
    });
    fill_count::reset();
    draw();
    long filling = fill_count::g_rects;
    change_editor([](Editor& e) {
        for (EditableRow& row : e.rows) row.action = std::string(4096, 'W');
    });
    fill_count::reset();
    draw();
    EXPECT_GT(filling, 0);
    EXPECT_LE(fill_count::g_rects, filling);
}

// ---- buttons ----

struct ButtonBox {
    int x;
    int w;
    const char* label;
    int label_x;
};

const ButtonBox kButtonBoxes[] = {
    {16, 160, "[S] Save", 64},
    {186, 120, "Reload", 222},
    {316, 180, "Reset Defaults", 350},
    {714, 90, "[Q] Quit", 727},
};

struct ButtonHoverCase {
    int mx;
    int my;
    int hovered;  // index into kButtonBoxes, or -1
};

class ScreenButtons : public Screen, public testing::WithParamInterface<ButtonHoverCase> {};

TEST_P(ScreenButtons, AreFilledOutlinedAndLabelled)
{
    const ButtonHoverCase& c = GetParam();
    draw(c.mx, c.my);
    for (int b = 0; b < 4; ++b) {
        const ButtonBox& box = kButtonBoxes[b];
        uint32_t fill = b == c.hovered ? HOVERED_BUTTON : BUTTON;
        EXPECT_TRUE(pixels_are({box.x + 1, 561, box.w - 2, 30}, {{box.label_x, 572, box.label, 0xFFFFFF}}, fill))
            << box.label;
        EXPECT_TRUE(pixels_are({box.x, 560, box.w, 1}, {}, OUTLINE)) << box.label;
        EXPECT_TRUE(pixels_are({box.x, 591, box.w, 1}, {}, OUTLINE)) << box.label;
        EXPECT_TRUE(pixels_are({box.x, 560, 1, 32}, {}, OUTLINE)) << box.label;
        EXPECT_TRUE(pixels_are({box.x + box.w - 1, 560, 1, 32}, {}, OUTLINE)) << box.label;
    }
}

INSTANTIATE_TEST_SUITE_P(Mouse, ScreenButtons,
                         testing::Values(ButtonHoverCase{-1, -1, -1}, ButtonHoverCase{16, 560, 0},
                                         ButtonHoverCase{175, 591, 0}, ButtonHoverCase{176, 570, -1},
                                         ButtonHoverCase{100, 592, -1}, ButtonHoverCase{200, 570, 1},
                                         ButtonHoverCase{495, 575, 2}, ButtonHoverCase{803, 560, 3}),
                         [](const auto& info) {
                             const ButtonHoverCase& c = info.param;
                             if (c.mx < 0) return std::string("Away");
                             return "At" + std::to_string(c.mx) + "x" + std::to_string(c.my);
                         });

// ---- status bar ----

TEST_F(Screen, StatusBarShowsStatusText)
{
    draw();
    EXPECT_TRUE(pixels_are({0, 604, 820, 16}, {{16, 608, "Click a row to rebind its key.", 0xCCCCAA}}, STATUS_BAR));
}

// The status bar holds 100 cells from x = 16 to the window's right edge, the
// last ending at x = 816; a longer text keeps its start and its end, and the
// cut sign stands for its middle.
struct StatusCase {
    const char* name;
    std::string status;
    Text shown;
};

class ScreenStatus : public Screen, public testing::WithParamInterface<StatusCase> {};

TEST_P(ScreenStatus, NeverRunsOffTheWindow)
{
    change_editor([&](Editor& e) { e.status_msg = GetParam().status; });
    draw();
    EXPECT_TRUE(pixels_are({0, 604, 820, 16}, {GetParam().shown}, STATUS_BAR));
}

const std::string kLongDir = "/srv/" + std::string(150, 'd');

INSTANTIATE_TEST_SUITE_P(
    Texts, ScreenStatus,
    testing::Values(StatusCase{"NinetyNineCharacters", std::string(99, 'W'), {16, 608, std::string(99, 'W'), 0xCCCCAA}},
                    StatusCase{"HundredFillTheBar", std::string(100, 'W'), {16, 608, std::string(100, 'W'), 0xCCCCAA}},
                    StatusCase{"OneCellTooLong",
                               std::string(50, 'a') + std::string(51, 'z'),
                               {16, 608, std::string(49, 'a') + '.' + std::string(50, 'z'), 0xCCCCAA, 49}},
                    StatusCase{"ThousandCharacters",
                               std::string(500, 'a') + std::string(500, 'z'),
                               {16, 608, std::string(49, 'a') + '.' + std::string(50, 'z'), 0xCCCCAA, 49}},
                    StatusCase{"SavedToLongPath",
                               "Saved 46 entries to " + kLongDir + "/keymap.cfg",
                               {16, 608,
                                "Saved 46 entries to /srv/" + std::string(24, 'd') + "." + std::string(39, 'd') +
                                    "/keymap.cfg",
                                0xCCCCAA, 49}},
                    StatusCase{"ReloadedFromLongPath",
                               "Reloaded from " + kLongDir + "/keymap.cfg (46 entries).",
                               {16, 608,
                                "Reloaded from /srv/" + std::string(30, 'd') + "." + std::string(25, 'd') +
                                    "/keymap.cfg (46 entries).",
                                0xCCCCAA, 49}}),
    [](const auto& info) { return info.param.name; });

// ---- the scrolling list ----

TEST_F(Screen, RowsBeyondTheViewAreNotDrawnUnderButtonsOrStatusBar)
{
    draw();
    EXPECT_TRUE(row_is(34, 0, EVEN_ROW, 0xDDDDDD, "KP5", "KP_5", "key=0x400"));
    // the gaps between the buttons and the band below them, where rows 35
    // to 45 would lie without scrolling
    EXPECT_TRUE(pixels_are({0, 560, 16, 44}, {}, CLEAR));
    EXPECT_TRUE(pixels_are({176, 560, 10, 32}, {}, CLEAR));
    EXPECT_TRUE(pixels_are({306, 560, 10, 32}, {}, CLEAR));
    EXPECT_TRUE(pixels_are({496, 560, 218, 32}, {}, CLEAR));
    EXPECT_TRUE(pixels_are({804, 560, 16, 44}, {}, CLEAR));
    EXPECT_TRUE(pixels_are({0, 592, 820, 12}, {}, CLEAR));
}

TEST_F(Screen, ScrollingBringsLaterRowsIntoView)
{
    scroll_to(1);
    draw();
    EXPECT_TRUE(row_is(1, 1, ODD_ROW, 0xDDDDDD, "RIGHT", "RIGHT", "key=0x100"));
    EXPECT_TRUE(row_is(35, 1, ODD_ROW, 0xDDDDDD, "KP4", "KP_4", "key=0x200"));
    EXPECT_TRUE(pixels_are({0, 592, 820, 12}, {}, CLEAR));

    scroll_to(11);
    draw();
    EXPECT_TRUE(row_is(11, 11, ODD_ROW, 0xDDDDDD, "LCTRL", "LCTRL", "key=0x20 spec=0x9189"));
    EXPECT_TRUE(row_is(45, 11, ODD_ROW, 0xDDDDDD, "CAPSLOCK", "CAPSLOCK", "key=0x2000"));
}

TEST_F(Screen, SelectedRowKeepsItsColoursWhenScrolledBackIntoView)
{
    change_editor([&](Editor& e) { e.selected_row = 40; });
    scroll_to(11);
    draw();
    EXPECT_TRUE(row_is(40, 11, SELECTED_ROW, 0xFFFF66, "KP0", kPlaceholder, ""));
}

struct ScrollbarCase {
    int rows;
    int scroll;
    int thumb_top;
    int thumb_bottom;  // one past the thumb's last pixel row
};

class ScreenScrollbar : public Screen, public testing::WithParamInterface<ScrollbarCase> {};

TEST_P(ScreenScrollbar, ThumbShowsThePartInView)
{
    const ScrollbarCase& c = GetParam();
    change_editor([&](Editor& e) {
        e.rows.resize(c.rows);
        e.file_rows = e.rows;
    });
    scroll_to(c.scroll);
    draw();
    EXPECT_TRUE(pixels_are({806, 70, 12, c.thumb_top - 70}, {}, SCROLL_TRACK));
    EXPECT_TRUE(pixels_are({806, c.thumb_top, 12, c.thumb_bottom - c.thumb_top}, {}, SCROLL_THUMB));
    EXPECT_TRUE(pixels_are({806, c.thumb_bottom, 12, 560 - c.thumb_bottom}, {}, SCROLL_TRACK));
    EXPECT_TRUE(pixels_are({804, 70, 2, 490}, {}, CLEAR));
    EXPECT_TRUE(pixels_are({818, 70, 2, 490}, {}, CLEAR));
}

// 46 rows on a 490-pixel track: the thumb is 490 * 35 / 46 pixels long;
// 4,288 rows take the least thumb, 4 pixels high (see ThumbOfLongList)
INSTANTIATE_TEST_SUITE_P(Positions, ScreenScrollbar,
                         testing::Values(ScrollbarCase{46, 0, 70, 442}, ScrollbarCase{46, 5, 123, 496},
                                         ScrollbarCase{46, 11, 187, 560}, ScrollbarCase{4288, 2126, 312, 316}),
                         [](const auto& info) {
                             const ScrollbarCase& c = info.param;
                             return std::to_string(c.rows) + "RowsAt" + std::to_string(c.scroll);
                         });

// Long lists: the thumb is never less than 4 pixels high and still meets
// the track's ends; the products behind it pass INT_MAX from some 4.4
// million rows on (UndefinedBehaviorSanitizer checks them in its build).
// The thumb depends on the row count and the scroll position alone, so no
// list that long is built.
struct LongListCase {
    int rows;
    int scroll;  // -1: the last scroll position
    int thumb_top;
    int thumb_bottom;
};

class ThumbOfLongList : public testing::TestWithParam<LongListCase> {};

TEST_P(ThumbOfLongList, CanBeSeenAndMeetsTheTrackEnds)
{
    const LongListCase& c = GetParam();
    const SDL_Rect thumb = thumb_rect(c.rows, c.scroll < 0 ? c.rows - 35 : c.scroll);
    EXPECT_EQ((std::array<int, 4>{thumb.x, thumb.y, thumb.w, thumb.h}),
              (std::array<int, 4>{806, c.thumb_top, 12, c.thumb_bottom - c.thumb_top}));
}

// 4,287 rows still give a share of 4 pixels (490 * 35 / 4287); from 4,288
// rows on, a 4-pixel thumb moves over the other 486 pixels of the track.
INSTANTIATE_TEST_SUITE_P(Rows, ThumbOfLongList,
                         testing::Values(LongListCase{4287, 0, 70, 74}, LongListCase{4287, -1, 555, 560},
                                         LongListCase{4288, 0, 70, 74}, LongListCase{4288, 2126, 312, 316},
                                         LongListCase{4288, -1, 556, 560}, LongListCase{100000, 0, 70, 74},
                                         LongListCase{100000, 50000, 313, 317}, LongListCase{100000, -1, 556, 560},
                                         LongListCase{5000000, 0, 70, 74}, LongListCase{5000000, 1, 70, 74},
                                         LongListCase{5000000, 2500000, 313, 317},
                                         LongListCase{5000000, 4999964, 555, 559}, LongListCase{5000000, -1, 556, 560}),
                         [](const auto& info) {
                             const LongListCase& c = info.param;
                             std::string at = c.scroll < 0 ? "End" : std::to_string(c.scroll);
                             return std::to_string(c.rows) + "RowsAt" + at;
                         });

TEST_F(Screen, ListThatFitsHasNoScrollbarAndStaysPut)
{
    change_editor([&](Editor& e) {
        e.rows.resize(35);
        e.file_rows = e.rows;
    });
    scroll_to(5);
    draw();
    EXPECT_EQ(editor().scroll_row, 0);
    EXPECT_TRUE(row_is(34, 0, EVEN_ROW, 0xDDDDDD, "KP5", "KP_5", "key=0x400"));
    EXPECT_TRUE(pixels_are({804, 70, 16, 490}, {}, CLEAR));
}

// ---- frames drawn by the frame loop ----

// Frames of run_frame itself, with events through SDL's queue and the mouse
// moved in a hidden window of the dummy video driver.
class ScreenLoop : public Screen {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(queue_.ready()) << SDL_GetError();
        Screen::SetUp();
    }

    void frame() { run_frame(renderer_); }

    // Row i's band at the given scroll position, with the default texts of
    // rows 0 to 10 and 35 to 45.
    testing::AssertionResult default_row_is(int i, int scroll, uint32_t fill, int left = 16) const
    {
        static const std::map<int, std::array<const char*, 3>> kTexts = {
            {0, {"LEFT", "LEFT", "key=0x200"}},      {1, {"RIGHT", "RIGHT", "key=0x100"}},
            {2, {"UP", "UP", "key=0x800"}},          {3, {"DOWN", "DOWN", "key=0x400"}},
            {4, {"TAB", "TAB", "key=0x2000"}},       {5, {"SPACE", "SPACE", "key=0x8000"}},
            {8, {"S", "s", "key=0x80 spec=0x918B"}}, {35, {"KP4", "KP_4", "key=0x200"}},
        };
        const auto& t = kTexts.at(i);
        return row_is(i, scroll, fill, 0xDDDDDD, t[0], t[1], t[2], left);
    }

    EventQueue queue_;
};

constexpr int row_middle(int view_index)
{
    return 70 + 14 * view_index + 7;
}

// The wheel scrolls three rows under a resting mouse: the frame drawn then
// shows the hover on the row now under the mouse, and on no other.
TEST_F(ScreenLoop, HoverIsTheRowUnderTheMouseInTheFrameThatScrolls)
{
    queue_.move_mouse(500, row_middle(5));
    frame();
    EXPECT_TRUE(default_row_is(5, 0, HOVERED_ROW));

    queue_.push(wheel(-1));
    frame();
    ASSERT_EQ(editor().scroll_row, 3);
    EXPECT_TRUE(default_row_is(8, 3, HOVERED_ROW));
    EXPECT_TRUE(default_row_is(5, 3, ODD_ROW));

    queue_.push(wheel(1));
    frame();
    EXPECT_TRUE(default_row_is(5, 0, HOVERED_ROW));
    EXPECT_TRUE(default_row_is(8, 0, EVEN_ROW));
}

// The editor sleeps while nothing it shows changes: a mouse moved within
// the row or the button it was over draws nothing; moved onto another row,
// or any other event, draws the frame again.
TEST_F(ScreenLoop, DrawsOnlyWhenTheFrameChanges)
{
    queue_.move_mouse(500, row_middle(4));
    frame();
    EXPECT_TRUE(default_row_is(4, 0, HOVERED_ROW));

    fill_count::reset();
    queue_.move_mouse(510, row_middle(4) + 2);
    frame();
    EXPECT_EQ(fill_count::g_rects, 0);

    queue_.move_mouse(30, 575);  // the Save button
    frame();
    EXPECT_GT(fill_count::g_rects, 0);
    fill_count::reset();
    queue_.move_mouse(40, 580);
    frame();
    EXPECT_EQ(fill_count::g_rects, 0);

    queue_.move_mouse(500, row_middle(5));
    frame();
    EXPECT_GT(fill_count::g_rects, 0);
    EXPECT_TRUE(default_row_is(5, 0, HOVERED_ROW));
    EXPECT_TRUE(default_row_is(4, 0, EVEN_ROW));

    fill_count::reset();
    queue_.push(key(SDLK_x));  // no meaning while idle, but an event
    frame();
    EXPECT_GT(fill_count::g_rects, 0);
}

// (The cursor's marker in the margin is checked in test_editor_input.cpp.)
TEST_F(ScreenLoop, KeyboardCursorIsDrawnInTheHoverFillAndGivesWayToTheMouse)
{
    queue_.push(key(SDLK_DOWN));
    frame();
    EXPECT_TRUE(default_row_is(0, 0, HOVERED_ROW, 24));

    queue_.push(key(SDLK_DOWN));
    queue_.push(key(SDLK_DOWN));
    frame();
    EXPECT_TRUE(default_row_is(2, 0, HOVERED_ROW, 24));
    EXPECT_TRUE(default_row_is(0, 0, EVEN_ROW));

    queue_.move_mouse(500, row_middle(4));
    frame();
    EXPECT_TRUE(default_row_is(4, 0, HOVERED_ROW));
    EXPECT_TRUE(default_row_is(2, 0, EVEN_ROW));
}

// While the cursor shows, the row under a resting mouse is drawn plain.
TEST_F(ScreenLoop, KeyboardCursorTakesTheHoverFromTheRestingMouse)
{
    queue_.move_mouse(500, row_middle(4));
    frame();
    queue_.push(key(SDLK_DOWN));
    frame();
    EXPECT_TRUE(default_row_is(4, 0, HOVERED_ROW, 24));

    queue_.push(key(SDLK_DOWN));
    frame();
    EXPECT_TRUE(default_row_is(5, 0, HOVERED_ROW, 24));
    EXPECT_TRUE(default_row_is(4, 0, EVEN_ROW));
}

TEST_F(ScreenLoop, PageDownDrawsTheCursorWhereItTookIt)
{
    queue_.push(key(SDLK_PAGEDOWN));
    frame();
    EXPECT_TRUE(default_row_is(35, 11, HOVERED_ROW, 24));
}

TEST_F(ScreenLoop, ReturnOnTheCursorRowMakesItWait)
{
    queue_.push(key(SDLK_DOWN));
    queue_.push(key(SDLK_DOWN));
    frame();
    queue_.push(key(SDLK_RETURN));
    frame();
    EXPECT_TRUE(row_is(1, 0, SELECTED_ROW, 0xFFFF66, "RIGHT", "<press key... ESC=cancel>", "", 24));
    EXPECT_TRUE(pixels_are({0, 604, 820, 16}, {{16, 608, "Press key to bind to 'RIGHT' (ESC = cancel).", 0xCCCCAA}},
                           STATUS_BAR));
}

// ---- frames of the defaults ----

// Every frame of the 46 defaults with no row waiting for a key is kept
// pixel for pixel as it was before columns were cut, the waiting row's
// prompt was given its room, the thumb got its least height and the
// keyboard cursor came: each state below is drawn as the frame loop draws
// it, and the whole frame's pixels are hashed (FNV-1a over red, green and
// blue) and compared with the hash of the frame those versions drew.
struct FrameCase {
    const char* name;
    int scroll;
    int mx;
    int my;
    const char* path;
    bool dirty;
    std::vector<int> modified;
    std::string status;
    uint64_t hash;
};

void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScreenFrame : public Screen, public testing::WithParamInterface<FrameCase> {
protected:
    uint64_t frame_hash() const
    {
        uint64_t hash = 0xCBF29CE484222325u;
        for (int y = 0; y < 620; ++y) {
            for (int x = 0; x < 820; ++x) {
                uint32_t rgb = pixel(x, y);
                for (int shift : {16, 8, 0}) {
                    hash ^= (rgb >> shift) & 0xFF;
                    hash *= 0x100000001B3u;
                }
            }
        }
        return hash;
    }
};

TEST_P(ScreenFrame, StaysAsItWas)
{
    const FrameCase& c = GetParam();
    change_editor([&](Editor& e) { e.cfg_path = c.path; });
    if (c.dirty) change_editor([](Editor& e) { e.file_rows.pop_back(); });  // a row the file lacks
    change_editor([&](Editor& e) {
        for (int i : c.modified) e.rows[i].modified = true;
    });
    change_editor([&](Editor& e) { e.status_msg = c.status; });
    scroll_to(c.scroll);
    change_editor([&](Editor& e) { e.hover_row = row_at(c.mx, c.my); });
    draw(c.mx, c.my);
    EXPECT_EQ(frame_hash(), c.hash);
}

const std::vector<int> kEveryRow = [] {
    std::vector<int> rows(46);
    for (int i = 0; i < 46; ++i) rows[i] = i;
    return rows;
}();

// paths and a status text of 98 cells, which end 16 pixels short of the
// window's right edge
const std::string kPath98CellLine = "/tmp/" + std::string(72, 'p');       // with "File: " and "   (46 entries)"
const std::string kPath98CellDirtyLine = "/tmp/" + std::string(60, 'd');  // and "   *UNSAVED*"

const FrameCase kFrames[] = {
    {"Start", 0, -1, -1, "keymap.cfg", false, {}, "Click a row to rebind its key.", 0xC1A1EDD4F97850BEU},
    {"ScrolledOneRow", 1, -1, -1, "keymap.cfg", false, {}, "Click a row to rebind its key.", 0x49631279241A60EEU},
    {"ScrolledSixRows", 6, -1, -1, "keymap.cfg", false, {}, "Click a row to rebind its key.", 0xE916C969A0A8371BU},
    {"ScrolledToEnd", 11, -1, -1, "keymap.cfg", false, {}, "Click a row to rebind its key.", 0xA92380A559301CAFU},
    {"FirstRowHovered", 0, 100, 70, "keymap.cfg", false, {}, "Click a row to rebind its key.", 0x387ED12C77254D49U},
    {"LastRowInViewHovered",
     0,
     803,
     559,
     "keymap.cfg",
     false,
     {},
     "Click a row to rebind its key.",
     0xAEC34CAF1A7176A4U},
    {"LastRowHoveredAtEnd",
     11,
     400,
     550,
     "keymap.cfg",
     false,
     {},
     "Click a row to rebind its key.",
     0xDEFB50507F54AC31U},
    {"SaveHovered", 0, 16, 560, "keymap.cfg", false, {}, "Click a row to rebind its key.", 0xD8EC50984765D0FEU},
    {"ReloadHovered", 3, 200, 570, "keymap.cfg", false, {}, "Click a row to rebind its key.", 0x4024EBD08F4CBD95U},
    {"ResetHovered", 0, 495, 591, "keymap.cfg", false, {}, "Click a row to rebind its key.", 0xE8425301AC7B131EU},
    {"QuitHovered", 11, 803, 575, "keymap.cfg", false, {}, "Click a row to rebind its key.", 0xB6D4A40FD528333FU},
    {"MouseOnScrollbar", 5, 810, 300, "keymap.cfg", false, {}, "Click a row to rebind its key.", 0x25DAA5E555C351E7U},
    {"Rebound", 11, 300, 200, "keymap.cfg", true, {0, 5, 40}, "Bound 'CAPSLOCK' -> LSHIFT.", 0xD534D5731249FD9EU},
    {"Reset", 4, -1, -1, "keymap.cfg", true, kEveryRow, "Reset to built-in defaults (UNSAVED).", 0xD5BEE2934FA76E53U},
    {"Saved", 0, -1, -1, "keymap.cfg", false, {}, "Saved 46 entries to keymap.cfg", 0xD79CE9A428E024A6U},
    {"Reloaded", 2, -1, -1, "keymap.cfg", false, {}, "Reloaded from keymap.cfg (46 entries).", 0xDC16DBBE0A0C7FF8U},
    {"Cancelled", 0, 100, 300, "keymap.cfg", false, {}, "Bind cancelled.", 0x34C0C33D3C5F9DD9U},
    {"SaveFailed", 0, -1, -1, "keymap.cfg", true, {7}, "SAVE FAILED - check stderr.", 0xE5B1C60CD7A07AF1U},
    {"Status98Cells", 0, -1, -1, "keymap.cfg", false, {}, std::string(98, 'W'), 0x19691E3871D6B98CU},
    {"Path98Cells",
     0,
     -1,
     -1,
     kPath98CellLine.c_str(),
     false,
     {},
     "Click a row to rebind its key.",
     0x778EE1805E264546U},
    {"DirtyPath98Cells",
     0,
     -1,
     -1,
     kPath98CellDirtyLine.c_str(),
     true,
     {1},
     "Click a row to rebind its key.",
     0xA34BA64A6942005EU},
};
INSTANTIATE_TEST_SUITE_P(Defaults, ScreenFrame, testing::ValuesIn(kFrames),
                         [](const auto& info) { return info.param.name; });

// ---- text drawing ----

// Draws s the plain way: one 1x1 fill per lit pixel, character by character,
// with the cut sign in cell cut_at.
void draw_text_per_pixel(SDL_Renderer* r, int x, int y, const std::string& s, uint32_t color,
                         size_t cut_at = std::string::npos)
{
    set_color(r, color, 255);
    for (size_t i = 0; i < s.size(); ++i) {
        uint8_t glyph = static_cast<uint8_t>(static_cast<uint8_t>(s[i]) - 0x20);
        if (glyph >= 95) glyph = '?' - 0x20;
        const uint8_t* bits = i == cut_at ? kEllipsis : kFont8x8[glyph];
        for (int row = 0; row < 8; ++row) {
            for (int col = 0; col < 8; ++col) {
                if (!(bits[row] & (0x80 >> col))) continue;
                SDL_Rect dot{x + static_cast<int>(i) * 8 + col, y + row, 1, 1};
                SDL_RenderFillRect(r, &dot);
            }
        }
    }
}

TEST_F(Screen, BatchedTextEqualsOneFillPerLitPixelForEveryGlyph)
{
    std::string all;
    for (int c = 0x20; c <= 0x7E; ++c) all += static_cast<char>(c);
    all += "\x01\x1F\x7F\x80\xC3\xA9\xFF";

    SDL_Surface* naive = SDL_CreateRGBSurfaceWithFormat(0, 820, 620, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(naive, nullptr);
    SDL_Renderer* naive_renderer = SDL_CreateSoftwareRenderer(naive);
    ASSERT_NE(naive_renderer, nullptr);
    for (SDL_Renderer* r : {renderer_, naive_renderer}) {
        set_color(r, CLEAR, 255);
        SDL_RenderClear(r);
    }
    // every glyph at even and odd offsets, and overlapping its neighbours'
    // cells by a few pixels, as the flags text does the placeholder
    const SDL_Point origins[] = {{0, 0}, {3, 11}, {-5, 23}, {17, 614}, {5, 33}};
    for (const SDL_Point& at : origins) {
        draw_text(renderer_, at.x, at.y, all, 0xFFFF66);
        draw_text(renderer_, at.x + 4, at.y + 2, all, 0x8899AA);
        draw_text_per_pixel(naive_renderer, at.x, at.y, all, 0xFFFF66);
        draw_text_per_pixel(naive_renderer, at.x + 4, at.y + 2, all, 0x8899AA);
        // cut texts: the cut sign amid a line, and at the end of a column
        // of 16 cells
        draw_text(renderer_, at.x + 1, at.y + 5, all, 0xCCCCAA, 50);
        draw_column_text(renderer_, at.x + 2, at.x + 2 + 132, at.y + 7, all, 0xDDDDDD);
        draw_text_per_pixel(naive_renderer, at.x + 1, at.y + 5, all, 0xCCCCAA, 50);
        draw_text_per_pixel(naive_renderer, at.x + 2, at.y + 7, all.substr(0, 16), 0xDDDDDD, 15);
    }
    SDL_RenderPresent(renderer_);
    SDL_RenderPresent(naive_renderer);

    int lit_pixels = 0;
    int differing = 0;
    for (int y = 0; y < 620; ++y) {
        for (int x = 0; x < 820; ++x) {
            const auto* row = static_cast<const uint8_t*>(naive->pixels) + y * naive->pitch;
            uint32_t want = reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
            lit_pixels += want != CLEAR;
            differing += pixel(x, y) != want;
        }
    }
    EXPECT_GT(lit_pixels, 0);
    EXPECT_EQ(differing, 0);
    SDL_DestroyRenderer(naive_renderer);
    SDL_FreeSurface(naive);
}

// The fewest rectangles, overlaps allowed: 'A' (31 lit pixels) is its two
// legs, the bar, the top and the two shoulders; a row-by-row merge of runs
// takes 8.
TEST(GlyphRects, CoverEachGlyphWithTheFewestRectangles)
{
    EXPECT_EQ(kGlyphRects[' ' - 0x20].count, 0);
    EXPECT_EQ(kGlyphRects['A' - 0x20].count, 6);
    EXPECT_EQ(kGlyphRects['-' - 0x20].count, 1);
}

// ---- shared keys ----

// The mark after the key of a row whose key another row holds: two rings
// side by side, in amber, one cell after the key's name.
constexpr uint8_t kSharedMark[8] = {0x00, 0x00, 0x66, 0x99, 0x99, 0x66, 0x00, 0x00};
constexpr uint32_t MARK = 0xFFCC44;

// Row i (scrolled to the top) with its texts and, when `marked`, the mark
// after the key.
std::vector<Text> row_texts(int i, uint32_t color, const std::string& action, const std::string& key,
                            const std::string& flags, bool marked)
{
    const int y = 73 + 14 * i;
    std::vector<Text> texts = {{24, y, action, color}, {156, y, key, color}, {336, y, flags, 0x8899AA}};
    if (marked) {
        texts.push_back({156 + 8 * static_cast<int>(key.size() + 1), y, " ", MARK, std::string::npos, kSharedMark});
    }
    return texts;
}

// Keys shared in the file: both rows carry the mark, the others none.
TEST_F(Screen, RowsSharingAKeyFromTheFileCarryTheMark)
{
    change_editor([&](Editor& e) { e.rows[1].sdl_key = SDLK_LEFT; });
    change_editor([&](Editor& e) { e.rows[3].sdl_key = SDLK_F12; });  // the last row's key, out of view
    draw();
    EXPECT_TRUE(pixels_are({16, 70, 788, 14}, row_texts(0, 0xDDDDDD, "LEFT", "LEFT", "key=0x200", true), EVEN_ROW));
    EXPECT_TRUE(pixels_are({16, 84, 788, 14}, row_texts(1, 0xDDDDDD, "RIGHT", "LEFT", "key=0x100", true), ODD_ROW));
    EXPECT_TRUE(row_is(2, 0, EVEN_ROW, 0xDDDDDD, "UP", "UP", "key=0x800"));
    EXPECT_TRUE(pixels_are({16, 112, 788, 14}, row_texts(3, 0xDDDDDD, "DOWN", "F12", "key=0x400", true), ODD_ROW));
}

// A bind that shares a key marks the bound row, in the edited colour, and
// the row that held the key; the waiting row shows its prompt and no mark.
TEST_F(Screen, BindOntoAHeldKeyMarksBothRows)
{
    handle_mouse_click(100, 70 + 14 * 2 + 7);
    handle_key(key(SDLK_LEFT).key);
    handle_mouse_click(100, 70 + 14 * 1 + 7);
    handle_key(key(SDLK_UP).key);
    handle_mouse_click(100, 70 + 14 * 3 + 7);
    draw();
    EXPECT_TRUE(pixels_are({16, 70, 788, 14}, row_texts(0, 0xDDDDDD, "LEFT", "LEFT", "key=0x200", true), EVEN_ROW));
    EXPECT_TRUE(pixels_are({16, 84, 788, 14}, row_texts(1, 0x88FF88, "RIGHT", "UP", "key=0x100", false), ODD_ROW));
    EXPECT_TRUE(pixels_are({16, 98, 788, 14}, row_texts(2, 0x88FF88, "UP", "LEFT", "key=0x800", true), EVEN_ROW));
    EXPECT_TRUE(row_is(3, 0, SELECTED_ROW, 0xFFFF66, "DOWN", "<press key... ESC=cancel>", ""));
}

// The status of such a bind keeps its first sentence and names the other
// row, within the status bar.
TEST_F(Screen, StatusOfASharedBindShowsWhole)
{
    handle_mouse_click(100, 70 + 14 * 2 + 7);
    handle_key(key(SDLK_LEFT).key);
    draw();
    EXPECT_TRUE(pixels_are({0, 604, 820, 16},
                           {{16, 608, "Bound 'UP' -> LEFT. Shared with 'LEFT'. Ctrl+T: give it UP.", 0xCCCCAA}},
                           STATUS_BAR));
}

TEST_F(Screen, FrameOfTheDefaultsTakesAtMost5000Rectangles)
{
    fill_count::reset();
    draw();
    EXPECT_GT(fill_count::g_rects, 0);
    EXPECT_LE(fill_count::g_rects, 5000);
}

}  // namespace

// ---- what the status bar and the help panel say ----

// A warning and a failure are told from other statuses by a marker left of
// the text as well as by a colour of their own.
struct StatusKindCase {
    const char* name;
    StatusKind kind;
    uint32_t color;
    const uint8_t* mark;  // nullptr: none
};

class ScreenStatusKind : public Screen, public testing::WithParamInterface<StatusKindCase> {};

TEST_P(ScreenStatusKind, ShowsItsMarkerAndColour)
{
    const StatusKindCase& c = GetParam();
    set_status("Something happened.", c.kind);
    draw();
    std::vector<Text> texts = {{16, 608, "Something happened.", c.color}};
    if (c.mark != nullptr) texts.push_back({STATUS_MARK_X, 608, " ", c.color, std::string::npos, c.mark});
    EXPECT_TRUE(pixels_are({0, 604, 820, 16}, texts, STATUS_BAR));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ScreenStatusKind,
    testing::Values(StatusKindCase{"Info", StatusKind::INFO, 0xCCCCAA, nullptr},
                    StatusKindCase{"Warning", StatusKind::WARNING, WARNING_COLOR, kWarningMarkBits},
                    StatusKindCase{"Failure", StatusKind::FAILURE, FAILURE_COLOR, kFailureMarkBits}),
    [](const auto& info) { return info.param.name; });

// The markers are shapes of their own: neither is a glyph of the font, nor
// the other marker.
TEST(StatusMarks, AreNoGlyphOfTheFont)
{
    for (const uint8_t* mark : {kWarningMarkBits, kFailureMarkBits}) {
        for (const auto& glyph : kFont8x8) EXPECT_NE(std::memcmp(mark, glyph, CHAR_H), 0);
    }
    EXPECT_NE(std::memcmp(kWarningMarkBits, kFailureMarkBits, CHAR_H), 0);
}

TEST_F(Screen, HelpPanelCoversTheListWithEveryKey)
{
    show_help(true);
    draw();
    std::vector<Text> lines;
    for (size_t i = 0; i < kHelpLineCount; ++i) {
        lines.push_back({32, 82 + 14 * static_cast<int>(i), kHelpLines[i], i == 0 ? 0xFFCC44u : 0xDDDDDDu});
    }
    EXPECT_TRUE(pixels_are({17, 71, 786, 488}, lines, 0x1C2230));
    for (int x = 16; x < 804; x += 787) EXPECT_EQ(pixel(x, 300), OUTLINE);
    for (int y = 70; y < 560; y += 489) EXPECT_EQ(pixel(400, y), OUTLINE);
    // every key the editor takes is named
    std::string all;
    for (size_t i = 0; i < kHelpLineCount; ++i) all += std::string(kHelpLines[i]) + "\n";
    for (const char* k : {"Escape", "Up",     "Down",   "PageUp", "PageDown", "Home",      "End",          "Return",
                          "Space",  "Insert", "Delete", "Ctrl+T", "Ctrl+Z",   "Ctrl+Y",    "Ctrl+Shift+Z", "Ctrl+S",
                          "Ctrl+R", "Ctrl+D", "Ctrl+Q", "F1",     "wheel",    "scrollbar", "Drop"}) {
        EXPECT_NE(all.find(k), std::string::npos) << k;
    }
    // the rest of the frame is as it always is
    EXPECT_TRUE(pixels_are({0, 0, 820, 56}, top_band("File: keymap.cfg   (46 entries)", 0xAAAACC), CLEAR));
    show_help(false);
    draw();
    EXPECT_TRUE(row_is(0, 0, EVEN_ROW, 0xDDDDDD, "LEFT", "LEFT", "key=0x200"));
}

// A scaled window shows the frame enlarged pixel for pixel: every pixel of
// the 2x frame is its frame pixel's colour, in a frame with every kind of
// mark.
TEST_F(Screen, ScaledFrameIsTheFrameEnlarged)
{
    change_editor([](Editor& e) {
        e.rows[1].sdl_key = SDLK_LEFT;  // shared
        e.rows[2].modified = true;
        e.rows[3].action = std::string(40, 'W');  // cut
        e.selected_row = 4;
        e.hover_row = 6;
        e.cursor_row = 7;
        e.status_msg = "Careful.";
        e.status_kind = StatusKind::WARNING;
    });
    draw(20, 570);
    SDL_Surface* big = SDL_CreateRGBSurfaceWithFormat(0, 2 * WIN_W, 2 * WIN_H, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(big, nullptr) << SDL_GetError();
    SDL_Renderer* r = SDL_CreateSoftwareRenderer(big);
    ASSERT_NE(r, nullptr) << SDL_GetError();
    SDL_RenderSetScale(r, 2, 2);
    render(r, 20, 570);
    long wrong = 0;
    for (int y = 0; y < 2 * WIN_H; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(big->pixels) + y * big->pitch);
        for (int x = 0; x < 2 * WIN_W; ++x) wrong += (row[x] & 0xFFFFFF) != pixel(x / 2, y / 2);
    }
    EXPECT_EQ(wrong, 0);
    SDL_DestroyRenderer(r);
    SDL_FreeSurface(big);
}
