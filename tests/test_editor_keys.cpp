// What a player reaches for beyond rebinding one row: the keys that had no
// token, a second key for an action, the remedy for a shared key, the
// scrollbar, a waiting row that never binds unseen, the help panel, a
// dropped file that is no keymap, and the scale of the window. Events go
// through the frame loop's own dispatch; files are real ones in a temporary
// directory, read back by the keymap library.
#include "editor/editor_harness.h"

#include <functional>
#include <vector>

namespace {

using namespace editor_test;

const std::string kFile = "JUMP SPACE key=0x8000\nFIRE LCTRL key=0x4000\nMAP m spec=0x10\n";

SDL_Point row_point(int i)
{
    return {100, 70 + 14 * i + 7};
}

class Keys : public testing::Test {
protected:
    void SetUp() override
    {
        write_file(path_, kFile);
        reset_editor(path_.c_str());
        quietly([] { open_rows(); });
        ASSERT_EQ(editor().rows.size(), 3u);
    }

    static void bind(int row, SDL_Keycode k)
    {
        send(click(row_point(row)));
        send(key(k));
    }

    // The keymap library's view of the file: its entries as action and key.
    std::vector<std::pair<std::string, SDL_Keycode>> loaded() const
    {
        quietly([&] { hx_keymap_load(path_.c_str()); });
        size_t count = 0;
        const KeyMapEntry* entries = hx_keymap_entries(&count);
        std::vector<std::pair<std::string, SDL_Keycode>> keys;
        for (size_t i = 0; i < count; ++i) keys.emplace_back(entries[i].action, entries[i].sdl_key);
        return keys;
    }

    TempDir dir_;
    std::string path_ = dir_.file("keymap.cfg");
};

using Keymap = std::vector<std::pair<std::string, SDL_Keycode>>;

// ---- keys that had no token ----

TEST_F(Keys, CommaAndTheOtherKeysPlayersBindAreBoundAndSaved)
{
    const SDL_Keycode keys[] = {
        SDLK_COMMA,     SDLK_MINUS,       SDLK_EQUALS,     SDLK_LEFTBRACKET, SDLK_RIGHTBRACKET, SDLK_BACKSLASH,
        SDLK_SEMICOLON, SDLK_QUOTE,       SDLK_BACKQUOTE,  SDLK_PERIOD,      SDLK_SLASH,        SDLK_F13,
        SDLK_F24,       SDLK_PRINTSCREEN, SDLK_SCROLLLOCK, SDLK_PAUSE,       SDLK_NUMLOCKCLEAR, SDLK_APPLICATION,
        SDLK_LGUI,      SDLK_RGUI,        SDLK_KP_EQUALS};
    for (SDL_Keycode k : keys) {
        SCOPED_TRACE(hx_keymap_sdl_key_token(k));
        bind(0, k);
        EXPECT_EQ(editor().status_msg, std::string("Bound 'JUMP' -> ") + hx_keymap_sdl_key_token(k) + ".");
        send(key(SDLK_s, KMOD_LCTRL));
        EXPECT_EQ(loaded(), (Keymap{{"JUMP", k}, {"FIRE", SDLK_LCTRL}, {"MAP", SDLK_m}}));
    }
}

// ---- several keys per action ----

TEST_F(Keys, InsertAddsAKeyForTheActionSavedAsASecondLine)
{
    send(key(SDLK_DOWN));  // the cursor on JUMP
    send(key(SDLK_INSERT));
    ASSERT_EQ(editor().rows.size(), 4u);
    EXPECT_EQ(editor().selected_row, 1);
    EXPECT_EQ(editor().status_msg, "Press another key for 'JUMP' (ESC = cancel).");
    EXPECT_EQ(editor().rows[1].action, "JUMP");
    EXPECT_EQ(editor().rows[1].key_val, 0x8000);
    send(key(SDLK_w));
    EXPECT_EQ(editor().status_msg, "Bound 'JUMP' -> w.");
    EXPECT_TRUE(editor_dirty());
    send(key(SDLK_s, KMOD_LCTRL));
    const std::string saved = read_file(path_);
    const std::string rows =
        test_support::as_saved("JUMP       SPACE      key=0x8000\nJUMP       w          key=0x8000\n"
                               "FIRE       LCTRL      key=0x4000\nMAP        m          spec=0x10\n");
    ASSERT_GE(saved.size(), rows.size());
    EXPECT_EQ(saved.substr(saved.size() - rows.size()), rows);
    // one undo takes the added key back whole
    send(key(SDLK_z, KMOD_LCTRL));
    EXPECT_EQ(editor().rows.size(), 3u);
    EXPECT_EQ(editor().status_msg, "Undone: the key w added to 'JUMP' is gone.");
    EXPECT_TRUE(editor_dirty());
    send(key(SDLK_y, KMOD_LCTRL));
    EXPECT_EQ(editor().rows.size(), 4u);
    EXPECT_EQ(editor().rows[1].sdl_key, SDLK_w);
    EXPECT_FALSE(editor_dirty());
}

// An added row that is left without a key goes, whichever way the wait
// ends; nothing of it reaches the file or the history.
TEST_F(Keys, AddedRowLeftUnboundGoes)
{
    const std::vector<std::pair<const char*, std::vector<SDL_Event>>> endings = {
        {"Escape", {key(SDLK_ESCAPE)}},
        {"click outside", {click({10, 100})}},
        {"click on another row", {click(row_point(3))}},
        {"Save", {click({50, 570})}},
    };
    for (const auto& [name, events] : endings) {
        SCOPED_TRACE(name);
        quietly([] { open_rows(); });
        set_hover_row(1);
        send(key(SDLK_INSERT));
        ASSERT_EQ(editor().rows.size(), 4u);
        for (const SDL_Event& e : events) send(e);
        EXPECT_EQ(editor().rows.size(), 3u);
        if (editor().selected_row >= 0) send(key(SDLK_ESCAPE));
        EXPECT_NE(editor().status_msg, "Press another key for 'FIRE' (ESC = cancel).");
        send(key(SDLK_z, KMOD_LCTRL));
        EXPECT_EQ(editor().status_msg, "Nothing to undo.");
    }
    // the click on the row below the added one went to MAP, now row 2 again
    EXPECT_EQ(loaded(), (Keymap{{"JUMP", SDLK_SPACE}, {"FIRE", SDLK_LCTRL}, {"MAP", SDLK_m}}));
}

TEST_F(Keys, DeleteRemovesTheRowUndoably)
{
    set_hover_row(1);
    send(key(SDLK_DELETE));
    EXPECT_EQ(editor().status_msg, "Removed 'FIRE' on LCTRL. Ctrl+Z brings it back.");
    EXPECT_TRUE(editor_dirty());
    send(key(SDLK_s, KMOD_LCTRL));
    EXPECT_EQ(loaded(), (Keymap{{"JUMP", SDLK_SPACE}, {"MAP", SDLK_m}}));
    send(key(SDLK_z, KMOD_LCTRL));
    EXPECT_EQ(editor().rows[1].action, "FIRE");
    EXPECT_TRUE(editor_dirty());
}

// After an undo or a redo, a row shows as edited where it differs from the
// file's row it stands for: the rows below an added or removed one are not
// marked for having moved.
TEST_F(Keys, RowsBelowAnAddedOrRemovedOneStayUnmarked)
{
    set_hover_row(0);
    send(key(SDLK_DELETE));
    bind(1, SDLK_k);  // MAP, now row 1
    send(key(SDLK_z, KMOD_LCTRL));
    ASSERT_EQ(editor().rows.size(), 2u);
    EXPECT_FALSE(editor().rows[0].modified);  // FIRE
    EXPECT_FALSE(editor().rows[1].modified);  // MAP
    EXPECT_TRUE(editor_dirty());
    send(key(SDLK_z, KMOD_LCTRL));
    set_hover_row(1);
    send(key(SDLK_INSERT));
    send(key(SDLK_f));
    bind(0, SDLK_j);
    send(key(SDLK_z, KMOD_LCTRL));
    ASSERT_EQ(editor().rows.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(editor().rows[i].modified, i == 2) << "row " << i;
}

TEST_F(Keys, InsertAndDeleteNeedARow)
{
    for (SDL_Keycode k : {SDLK_INSERT, SDLK_DELETE}) {
        set_hover_row(-1);
        send(key(k));
        EXPECT_EQ(editor().status_msg, "Point at a row, or move the cursor to it, first.");
        EXPECT_EQ(editor().rows.size(), 3u);
    }
}

// ---- the remedy for a shared key ----

TEST_F(Keys, CtrlTGivesTheOtherRowThePreviousKey)
{
    bind(0, SDLK_LCTRL);
    EXPECT_EQ(editor().status_msg, "Bound 'JUMP' -> LCTRL. Shared with 'FIRE'. Ctrl+T: give it SPACE.");
    send(key(SDLK_t, KMOD_LCTRL));
    EXPECT_EQ(editor().status_msg, "Swapped: 'FIRE' -> SPACE.");
    EXPECT_EQ(shared_key_counts(editor().rows), (std::vector<int>{0, 0, 0}));
    send(key(SDLK_s, KMOD_LCTRL));
    EXPECT_EQ(loaded(), (Keymap{{"JUMP", SDLK_LCTRL}, {"FIRE", SDLK_SPACE}, {"MAP", SDLK_m}}));
    // undone, the keys are shared again; the offer is gone with the step
    send(key(SDLK_z, KMOD_LCTRL));
    EXPECT_EQ(editor().status_msg, "Undone: the swap; 'FIRE' shares its key again.");
    EXPECT_EQ(editor().rows[1].sdl_key, SDLK_LCTRL);
    send(key(SDLK_t, KMOD_LCTRL));
    EXPECT_EQ(editor().status_msg, "Nothing to swap: Ctrl+T follows a bind onto a key another row holds.");
    EXPECT_EQ(editor().rows[1].sdl_key, SDLK_LCTRL);
}

TEST_F(Keys, NoOfferWithoutAPreviousKeyToGive)
{
    // a bind onto a key nobody else holds, and a bind onto the row's own key
    bind(0, SDLK_F5);
    EXPECT_EQ(editor().status_msg, "Bound 'JUMP' -> F5.");
    send(key(SDLK_t, KMOD_LCTRL));
    EXPECT_EQ(editor().rows[0].sdl_key, SDLK_F5);
    // an added row had no key before
    set_hover_row(2);
    send(key(SDLK_INSERT));
    send(key(SDLK_LCTRL));
    EXPECT_EQ(editor().status_msg, "Bound 'MAP' -> LCTRL. Shared with 'FIRE'.");
}

// ---- the scrollbar and a waiting row ----

class Scrollbar : public testing::Test {
protected:
    void SetUp() override { reset_editor("keymap.cfg"); }  // 46 rows, 35 in view
};

// The thumb dragged to where it is drawn for a row gives that row, and to
// the track's bottom the last row. Where the list has more scroll
// positions than the track has pixels, each pixel gives a row whose thumb
// is drawn at that pixel.
TEST(ScrollbarGeometry, ThumbHeightAndRowAreEachOthersInverse)
{
    for (int rows : {36, 46, 200, 5000, 100000}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        for (int first = 0; rows <= TRACK_H && first <= rows - LIST_ROWS; ++first) {
            EXPECT_EQ(scroll_row_at_thumb(rows, thumb_rect(rows, first).y - LIST_Y), first);
        }
        for (int top = 0; rows > TRACK_H && top <= TRACK_H - thumb_rect(rows, 0).h; ++top) {
            EXPECT_EQ(thumb_rect(rows, scroll_row_at_thumb(rows, top)).y - LIST_Y, top);
        }
        EXPECT_EQ(scroll_row_at_thumb(rows, TRACK_H), rows - LIST_ROWS);
        EXPECT_EQ(scroll_row_at_thumb(rows, -50), 0);
    }
}

SDL_Event motion(int x, int y, Uint32 state = SDL_BUTTON_LMASK)
{
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.state = state;
    return e;
}

SDL_Event release(int x, int y)
{
    SDL_Event e = click({x, y});
    e.type = SDL_MOUSEBUTTONUP;
    return e;
}

TEST_F(Scrollbar, ThumbDraggedToTheBottomShowsTheLastRow)
{
    const SDL_Rect thumb = thumb_rect(46, 0);
    handle_event(click({thumb.x + 2, thumb.y + 5}));
    handle_event(motion(thumb.x + 2, thumb.y + 100));
    EXPECT_EQ(editor().scroll_row, scroll_row_at_thumb(46, 95));  // held 5 pixels below its top
    handle_event(motion(thumb.x + 2, BTN_Y + 40));
    EXPECT_EQ(editor().scroll_row, 11);
    handle_event(release(thumb.x + 2, BTN_Y + 40));
    // once let go, the mouse moves the thumb no more
    handle_event(motion(thumb.x + 2, LIST_Y, 0));
    EXPECT_EQ(editor().scroll_row, 11);
}

TEST_F(Scrollbar, TrackPagesTowardTheClick)
{
    handle_event(click({810, BTN_Y - 5}));
    EXPECT_EQ(editor().scroll_row, 11);  // a page, as far as the list reaches
    handle_event(click({810, LIST_Y + 2}));
    EXPECT_EQ(editor().scroll_row, 0);
    EXPECT_EQ(editor().selected_row, -1);
}

TEST_F(Scrollbar, WaitingRowScrolledAwayStopsWaitingAndSaysSo)
{
    handle_event(click(row_point(2)));
    handle_event(wheel(-3));  // nine rows: row 2 leaves the view
    EXPECT_EQ(editor().selected_row, -1);
    EXPECT_EQ(editor().status_msg, "Bind cancelled: the waiting row was scrolled out of view.");
    EXPECT_EQ(editor().status_kind, StatusKind::WARNING);
    handle_event(key(SDLK_k));
    EXPECT_FALSE(editor_dirty());
    // a waiting row still in view keeps waiting
    handle_event(click(row_point(20)));
    handle_event(wheel(1));
    EXPECT_EQ(editor().selected_row, 29);
}

// ---- help ----

TEST_F(Scrollbar, F1ShowsHelpUntilAnyKeyOrClickAndAWaitingRowTakesIt)
{
    handle_event(key(SDLK_F1));
    EXPECT_TRUE(editor().help_shown);
    handle_event(key(SDLK_k));  // closes the panel, does nothing else
    EXPECT_FALSE(editor().help_shown);
    EXPECT_EQ(editor().selected_row, -1);
    handle_event(key(SDLK_F1));
    handle_event(click(row_point(3)));  // closes it, starts no wait
    EXPECT_FALSE(editor().help_shown);
    EXPECT_EQ(editor().selected_row, -1);
    handle_event(click(row_point(3)));
    handle_event(key(SDLK_F1));
    EXPECT_FALSE(editor().help_shown);
    EXPECT_EQ(editor().rows[3].sdl_key, SDLK_F1);
}

// ---- dropped files ----

struct DroppedCase {
    const char* name;
    std::string bytes;
    const char* kind;  // nullptr: may be a keymap
};

class DroppedFile : public testing::TestWithParam<DroppedCase> {};

TEST_P(DroppedFile, IsRefusedWhenItIsNoKeymap)
{
    const DroppedCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("dropped");
    write_file(path, c.bytes);
    reset_editor(dir.file("keymap.cfg").c_str());
    testing::internal::CaptureStderr();
    open_dropped_file(path);
    testing::internal::GetCapturedStderr();
    if (c.kind == nullptr) {
        EXPECT_EQ(editor().cfg_path, path);
        return;
    }
    EXPECT_EQ(editor().status_msg, path + " is " + c.kind + ", not a keymap: not opened.");
    EXPECT_EQ(editor().status_kind, StatusKind::FAILURE);
    EXPECT_EQ(editor().rows.size(), 46u);
    EXPECT_NE(editor().cfg_path, path);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DroppedFile,
    testing::Values(DroppedCase{"Png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "a PNG image"},
                    DroppedCase{"Jpeg", "\xFF\xD8\xFF\xE0 JFIF", "a JPEG image"},
                    DroppedCase{"Gif", "GIF89a..", "a GIF image"},
                    DroppedCase{"Zip", "PK\x03\x04 data", "a ZIP archive"},
                    DroppedCase{"Gzip", "\x1F\x8B\x08 data", "a gzip archive"},
                    DroppedCase{"Elf",
                                "\x7F"
                                "ELF\x02\x01",
                                "a program"},
                    DroppedCase{"Pdf", "%PDF-1.7\n", "a PDF document"},
                    DroppedCase{"NulBytes", std::string("JUMP SPACE\n\0\0\x01", 14), "a binary file"},
                    // what the library reads stays open to it
                    DroppedCase{"Keymap", "JUMP SPACE\n", nullptr},
                    DroppedCase{"Utf16", std::string("\xFF\xFEJ\0U\0M\0P\0 \0a\0\n\0", 16), nullptr},
                    // without its mark UTF-16 is not read as text
                    DroppedCase{"Utf16WithoutMark", std::string("J\0U\0M\0P\0 \0a\0\n\0", 14), "a binary file"},
                    DroppedCase{"NulInTheFirstLine", std::string("JU\0\0MP a\n", 9), "a binary file"},
                    DroppedCase{"Empty", "", nullptr},
                    DroppedCase{"TextThatLooksLikeAnExe", "MZ LEFT\nBM RIGHT\n", nullptr}),
    [](const auto& info) { return info.param.name; });

// ---- the window's scale ----

TEST(FrameScale, LargestWholeNumberThatFits)
{
    struct Case {
        float dpi;
        int w;
        int h;
        int scale;
    };
    const Case cases[] = {
        {96, 1920, 1080, 1},  {0, 1920, 1080, 1},   {120, 1920, 1080, 1}, {144, 2880, 1620, 1}, {184, 3840, 2160, 2},
        {192, 3840, 2160, 2}, {288, 3840, 2160, 3}, {384, 3840, 2160, 3}, {192, 1600, 1200, 1}, {384, 7680, 4320, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scale_for_display(c.dpi, c.w, c.h), c.scale) << c.dpi << " DPI, " << c.w << "x" << c.h;
    }
}

}  // namespace
