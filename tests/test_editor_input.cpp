// The editor's behaviour: clicks, key presses and wheel turns go through the
// same event dispatch as in the frame loop, and each case checks the state
// they leave, the status text, and the config file written to a temporary
// directory.
#include "editor/editor_harness.h"

#include <cmath>
#include <csignal>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace editor_test;

// The loops over rows index both the live rows and the saved defaults with this, so it must match
// the size of the built-in key map. The limit on scrolling follows from it: 46 rows with 35 in
// view leave 11 as the largest scroll, and the text in kSaved repeats the 46 by hand.
constexpr int ROWS = 46;

// A point inside row i while the list is scrolled to the top.
SDL_Point row_point(int i)
{
    // Rows are 14 pixels high and start at y = 70, so the + 7 lands in the middle of the row: row
    // 2 gives y = 105, inside 98 to 111. Once the list is scrolled, i counts from the first row in
    // view, and 34 (y = 553) is the last place that still hits a row.
    return {100, 70 + 14 * i + 7};
}

// The button points lie at y = 570, just below the list, whose last pixel row is 559, so a click
// on one can't be taken for a click on a row.
constexpr SDL_Point SAVE_BUTTON{50, 570};
constexpr SDL_Point RELOAD_BUTTON{200, 570};
constexpr SDL_Point RESET_BUTTON{400, 570};
constexpr SDL_Point QUIT_BUTTON{750, 570};

// Replaces every "{path}" in text with path.
std::string with_path(std::string text, const std::string& path)
{
    // The search goes on after the inserted text rather than from its start, so a path that itself
    // held "{path}" would not be replaced again and the loop would still end.
    for (size_t at = text.find("{path}"); at != std::string::npos; at = text.find("{path}", at + path.size())) {
        // 6 is the length of "{path}"; the two must change together.
        text.replace(at, 6, path);
    }
    return text;
}

// The default file with some of its lines replaced: pairs of (line, new line).
using LineEdits = std::vector<std::pair<std::string, std::string>>;

// Builds the expected file from the default one, so a case states just the lines that differ. The
// edits are applied one after another, and a later edit sees the result of the earlier ones.
std::string edited_default_file(const LineEdits& edits)
{
    std::string file = default_file();
    for (const auto& [line, replacement] : edits) {
        // The newline in the search pins the match to the end of a line, so a text that goes on
        // further there is not taken for it. The replacement covers line.size() characters and so
        // leaves that newline in place.
        size_t at = file.find(line + "\n");
        // A line that is not found is reported as a failure of the case, and the check below then
        // skips the replacement, because replace at npos would throw.
        EXPECT_NE(at, std::string::npos) << line;
        if (at != std::string::npos) file.replace(at, line.size(), replacement);
    }
    return file;
}

// The expected marks after Reset Defaults, which flags the whole list as modified even where the
// keys are unchanged.
std::vector<int> all_rows()
{
    std::vector<int> rows;
    for (int i = 0; i < ROWS; ++i) rows.push_back(i);
    return rows;
}

const std::string kIdleStatus = "Click a row to rebind its key.";
const std::string kScrolledAway = "Bind cancelled: the waiting row was scrolled out of view.";

// One run of the editor: the steps to send and the complete state expected after the last of them.
// It is filled as an aggregate, so the order of the fields is the order of the values in the
// tables below.
struct FlowCase {
    const char* name;
    std::vector<SDL_Event> steps;
    int selected;
    std::string status;  // "{path}" stands for the config path
    bool dirty;
    int scroll;
    // Rows not listed here must still have their default key, so an event that rebinds the wrong
    // row fails the case too.
    std::vector<std::pair<int, SDL_Keycode>> rebound;  // rows whose key is no longer the default
    // Kept apart from rebound because the two can differ: binding LEFT to the key it already has
    // marks the row without changing it, and saving clears the marks but keeps the new keys.
    std::vector<int> modified;
    // An empty {} in a table means that no file may exist, while LineEdits{} means that a file
    // must exist and equal the default one without edits.
    std::optional<LineEdits> file;  // none: no file written
    // Cases that don't end the editor leave this out; those that quit give false as the last
    // value.
    bool running = true;
};

class EditorFlow : public testing::TestWithParam<FlowCase> {
protected:
    void SetUp() override
    {
        reset_editor(path_.c_str());
        defaults_ = editor().rows;
    }

    TempDir dir_;
    // Initialised from dir_, so dir_ has to stay declared before it.
    std::string path_ = dir_.file("keymap.cfg");
    std::vector<EditableRow> defaults_;
};

TEST_P(EditorFlow, LeavesStateStatusAndFile)
{
    const FlowCase& c = GetParam();
    testing::internal::CaptureStderr();
    for (const SDL_Event& e : c.steps) handle_event(e);
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(editor().selected_row, c.selected);
    EXPECT_EQ(editor().status_msg, with_path(c.status, path_));
    EXPECT_EQ(editor_dirty(), c.dirty);
    EXPECT_EQ(editor().scroll_row, c.scroll);
    EXPECT_EQ(editor().running, c.running);
    ASSERT_EQ(editor().rows.size(), defaults_.size());
    for (int i = 0; i < ROWS; ++i) {
        SDL_Keycode expected = defaults_[i].sdl_key;
        for (const auto& [row, k] : c.rebound) {
            if (row == i) expected = k;
        }
        bool marked = std::find(c.modified.begin(), c.modified.end(), i) != c.modified.end();
        EXPECT_EQ(editor().rows[i].sdl_key, expected) << "row " << i;
        EXPECT_EQ(editor().rows[i].modified, marked) << "row " << i;
        EXPECT_EQ(editor().rows[i].action, defaults_[i].action) << "row " << i;
        EXPECT_EQ(editor().rows[i].key_val, defaults_[i].key_val) << "row " << i;
        EXPECT_EQ(editor().rows[i].spec_off, defaults_[i].spec_off) << "row " << i;
    }
    if (c.file) {
        EXPECT_EQ(read_file(path_), test_support::as_saved(edited_default_file(*c.file)));
    } else {
        EXPECT_FALSE(std::filesystem::exists(path_));
    }
}

const std::string kSaved = "Saved 46 entries to {path}";

const FlowCase kRebinding[] = {
    {"ClickOnRowWaitsForKey",
     {click(row_point(0))},
     0,
     "Press key to bind to 'LEFT' (ESC = cancel).",
     false,
     0,
     {},
     {},
     {}},
    {"KeyBindsWaitingRow",
     {click(row_point(0)), key(SDLK_LSHIFT, KMOD_LSHIFT)},
     -1,
     "Bound 'LEFT' -> LSHIFT.",
     true,
     0,
     {{0, SDLK_LSHIFT}},
     {0},
     {}},
    {"EscapeCancels", {click(row_point(0)), key(SDLK_ESCAPE)}, -1, "Bind cancelled.", false, 0, {}, {}, {}},
    // a letter of another alphabet (German sharp s): SDL has no name for it
    {"KeyWithoutTokenKeepsWaiting",
     {click(row_point(0)), key(0xDF)},
     0,
     "Key not representable in cfg (SDLK=223). Press another.",
     false,
     0,
     {},
     {},
     {}},
    {"KeyWithTokenAfterOneWithout",
     {click(row_point(0)), key(0xDF), key(SDLK_k)},
     -1,
     "Bound 'LEFT' -> k.",
     true,
     0,
     {{0, SDLK_k}},
     {0},
     {}},
    {"SameKeyStillMarksModified",
     {click(row_point(0)), key(SDLK_LEFT)},
     -1,
     "Bound 'LEFT' -> LEFT.",
     true,
     0,
     {},
     {0},
     {}},
    {"EscRowTakesAnotherKey",
     {click(row_point(15)), key(SDLK_z)},
     -1,
     "Bound 'ESC' -> z.",
     true,
     0,
     {{15, SDLK_z}},
     {15},
     {}},
    {"ClickOnOtherRowMovesWait",
     {click(row_point(0)), click(row_point(2))},
     2,
     "Press key to bind to 'UP' (ESC = cancel).",
     false,
     0,
     {},
     {},
     {}},
    {"ClickOutsideCancels", {click(row_point(0)), click({10, 100})}, -1, "Bind cancelled.", false, 0, {}, {}, {}},
    // the scrollbar's track pages, which takes row 0 out of view
    {"ClickOnScrollbarTrackPages", {click(row_point(0)), click({810, 500})}, -1, kScrolledAway, false, 11, {}, {}, {}},
    // rows 35 on are out of view, so their old places under the buttons and
    // the status bar are outside every row
    {"ClickBetweenButtonsCancels",
     {click(row_point(0)), click({180, 570})},
     -1,
     "Bind cancelled.",
     false,
     0,
     {},
     {},
     {}},
    {"ClickOnStatusBarCancels", {click(row_point(0)), click({100, 610})}, -1, "Bind cancelled.", false, 0, {}, {}, {}},
    {"ClickAt10x100WhileIdleDoesNothing", {click({10, 100})}, -1, kIdleStatus, false, 0, {}, {}, {}},
    {"RightClickIsIgnored", {click(row_point(0), SDL_BUTTON_RIGHT)}, -1, kIdleStatus, false, 0, {}, {}, {}},
    {"KeyRepeatIsIgnored",
     {click(row_point(0)), key(SDLK_k, KMOD_NONE, 1)},
     0,
     "Press key to bind to 'LEFT' (ESC = cancel).",
     false,
     0,
     {},
     {},
     {}},
    {"PlainKeysDoNothingWhileIdle",
     {key(SDLK_s), key(SDLK_q), key(SDLK_ESCAPE)},
     -1,
     kIdleStatus,
     false,
     0,
     {},
     {},
     {}},
};
// The case's name becomes part of the test's name, so it must be unique within its table and made
// of letters, digits and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Rebinding, EditorFlow, testing::ValuesIn(kRebinding),
                         [](const auto& info) { return info.param.name; });

// With unsaved edits, the first Reload, Reset Defaults or Quit only sets a warning and the second
// one acts; without edits, the first acts at once. Saving leaves a waiting row waiting. While a
// row waits, pressing Ctrl is itself the key that gets bound, so in Ctrl+S the Ctrl press ends the
// wait and the S that follows is free to act as the save shortcut. Ctrl+Q then finds the edit just
// made and warns. After the second Ctrl+Q the warning is still the status text, as quitting sets
// no text of its own.
const FlowCase kCommands[] = {
    {"CtrlSSaves", {key(SDLK_s, KMOD_LCTRL)}, -1, kSaved, false, 0, {}, {}, LineEdits{}},
    {"CtrlShiftSSaves", {key(SDLK_s, KMOD_LCTRL | KMOD_LSHIFT)}, -1, kSaved, false, 0, {}, {}, LineEdits{}},
    {"RightCtrlAltSSaves", {key(SDLK_s, KMOD_RCTRL | KMOD_LALT)}, -1, kSaved, false, 0, {}, {}, LineEdits{}},
    {"CtrlWithOtherKeyDoesNothing", {key(SDLK_x, KMOD_LCTRL)}, -1, kIdleStatus, false, 0, {}, {}, {}},
    {"SaveWritesRebindingAndClearsMarks",
     {click(row_point(0)), key(SDLK_LSHIFT, KMOD_LSHIFT), click(SAVE_BUTTON)},
     -1,
     kSaved,
     false,
     0,
     {{0, SDLK_LSHIFT}},
     {},
     LineEdits{{"LEFT       LEFT       key=0x200", "LEFT       LSHIFT     key=0x200"}}},
    {"CtrlSWhileWaitingBindsCtrlThenSaves",
     {click(row_point(0)), key(SDLK_LCTRL, KMOD_LCTRL), key(SDLK_s, KMOD_LCTRL)},
     -1,
     kSaved,
     false,
     0,
     {{0, SDLK_LCTRL}},
     {},
     LineEdits{{"LEFT       LEFT       key=0x200", "LEFT       LCTRL      key=0x200"}}},
    {"SaveButtonKeepsRowWaiting", {click(row_point(0)), click(SAVE_BUTTON)}, 0, kSaved, false, 0, {}, {}, LineEdits{}},
    {"ReloadWithEditsOnlyWarns",
     {click(row_point(0)), key(SDLK_k), click(RELOAD_BUTTON)},
     -1,
     "Unsaved changes: Reload again to drop them.",
     true,
     0,
     {{0, SDLK_k}},
     {0},
     {}},
    {"ReloadAgainDiscardsEdits",
     {click(row_point(0)), key(SDLK_k), click(RELOAD_BUTTON), click(RELOAD_BUTTON)},
     -1,
     "Reloaded from {path} (46 entries).",
     false,
     0,
     {},
     {},
     {}},
    {"ReloadEndsWait",
     {click(row_point(0)), click(RELOAD_BUTTON)},
     -1,
     "Reloaded from {path} (46 entries).",
     false,
     0,
     {},
     {},
     {}},
    {"ResetMarksEveryRow",
     {click(row_point(0)), click(RESET_BUTTON)},
     -1,
     "Reset to built-in defaults (UNSAVED).",
     true,
     0,
     {},
     all_rows(),
     {}},
    {"ResetWithEditsOnlyWarns",
     {click(row_point(0)), key(SDLK_k), click(RESET_BUTTON)},
     -1,
     "Unsaved changes: Reset Defaults again to drop them.",
     true,
     0,
     {{0, SDLK_k}},
     {0},
     {}},
    {"ResetThenSaveWritesDefaults",
     {click(row_point(0)), key(SDLK_k), click(RESET_BUTTON), click(RESET_BUTTON), key(SDLK_s, KMOD_LCTRL)},
     -1,
     kSaved,
     false,
     0,
     {},
     {},
     LineEdits{}},
    {"CtrlQQuits", {key(SDLK_q, KMOD_LCTRL)}, -1, kIdleStatus, false, 0, {}, {}, {}, false},
    {"QuitButtonQuits", {click(QUIT_BUTTON)}, -1, kIdleStatus, false, 0, {}, {}, {}, false},
    {"QuitRequestQuits", {quit_request()}, -1, kIdleStatus, false, 0, {}, {}, {}, false},
    {"CtrlQWhileWaitingBindsCtrlThenWarns",
     {click(row_point(0)), key(SDLK_LCTRL, KMOD_LCTRL), key(SDLK_q, KMOD_LCTRL)},
     -1,
     "Unsaved changes: Quit again to drop them.",
     true,
     0,
     {{0, SDLK_LCTRL}},
     {0},
     {}},
    {"CtrlQAgainQuitsWithEdits",
     {click(row_point(0)), key(SDLK_LCTRL, KMOD_LCTRL), key(SDLK_q, KMOD_LCTRL), key(SDLK_q, KMOD_LCTRL)},
     -1,
     "Unsaved changes: Quit again to drop them.",
     true,
     0,
     {{0, SDLK_LCTRL}},
     {0},
     {},
     false},
};
INSTANTIATE_TEST_SUITE_P(Commands, EditorFlow, testing::ValuesIn(kCommands),
                         [](const auto& info) { return info.param.name; });

// The prompt for row 0, whose action is LEFT in the default map.
const std::string kWaitingLeft = "Press key to bind to 'LEFT' (ESC = cancel).";

const FlowCase kScrolling[] = {
    {"WheelNotchScrollsThreeRows", {wheel(-1)}, -1, kIdleStatus, false, 3, {}, {}, {}},
    {"WheelBackUp", {wheel(-2), wheel(1)}, -1, kIdleStatus, false, 3, {}, {}, {}},
    {"FlippedWheel", {wheel(1, SDL_MOUSEWHEEL_FLIPPED)}, -1, kIdleStatus, false, 3, {}, {}, {}},
    {"WheelStopsWithLastRowInView", {wheel(-5)}, -1, kIdleStatus, false, 11, {}, {}, {}},
    {"WheelStopsAtTop", {wheel(-1), wheel(4)}, -1, kIdleStatus, false, 0, {}, {}, {}},
    {"PageDownStopsWithLastRowInView", {key(SDLK_PAGEDOWN)}, -1, kIdleStatus, false, 11, {}, {}, {}},
    {"PageUpAfterPageDown", {key(SDLK_PAGEDOWN), key(SDLK_PAGEUP)}, -1, kIdleStatus, false, 0, {}, {}, {}},
    {"EndShowsLastRow", {key(SDLK_END)}, -1, kIdleStatus, false, 11, {}, {}, {}},
    {"HomeAfterEnd", {key(SDLK_END), key(SDLK_HOME)}, -1, kIdleStatus, false, 0, {}, {}, {}},
    {"PagingWithCtrlDoesNothing", {key(SDLK_END, KMOD_LCTRL)}, -1, kIdleStatus, false, 0, {}, {}, {}},
    {"PageDownWhileWaitingIsBound",
     {click(row_point(0)), key(SDLK_PAGEDOWN)},
     -1,
     "Bound 'LEFT' -> PGDN.",
     true,
     0,
     {{0, SDLK_PAGEDOWN}},
     {0},
     {}},
    {"EndWhileWaitingIsBound",
     {click(row_point(0)), key(SDLK_END)},
     -1,
     "Bound 'LEFT' -> END.",
     true,
     0,
     {{0, SDLK_END}},
     {0},
     {}},
    // a waiting row never binds unseen: scrolling it out of view ends the wait
    {"WaitingRowKeepsWaitingWhileInView",
     {click(row_point(5)), wheel(-1)},
     5,
     "Press key to bind to 'SPACE' (ESC = cancel).",
     false,
     3,
     {},
     {},
     {}},
    {"WaitingRowScrolledOutOfViewStopsWaiting",
     {click(row_point(0)), wheel(-4)},
     -1,
     kScrolledAway,
     false,
     11,
     {},
     {},
     {}},
    {"KeyAfterWaitingRowScrolledAwayBindsNothing",
     {click(row_point(0)), wheel(-4), key(SDLK_k)},
     -1,
     kScrolledAway,
     false,
     11,
     {},
     {},
     {}},
    {"ClickAfterScrollHitsRowInView",
     {wheel(-1), click(row_point(0))},
     3,
     "Press key to bind to 'DOWN' (ESC = cancel).",
     false,
     3,
     {},
     {},
     {}},
    {"LastRowRebindsAndSaves",
     {key(SDLK_END), click(row_point(34)), key(SDLK_c), key(SDLK_s, KMOD_LCTRL)},
     -1,
     kSaved,
     false,
     11,
     {{45, SDLK_c}},
     {},
     LineEdits{{"CAPSLOCK   CAPSLOCK   key=0x2000", "CAPSLOCK   c          key=0x2000"}}},
    {"ResetKeepsScroll",
     {key(SDLK_END), click(RESET_BUTTON)},
     -1,
     "Reset to built-in defaults (UNSAVED).",
     true,
     11,
     {},
     all_rows(),
     {}},
    {"ReloadKeepsScroll",
     {wheel(-2), click(RELOAD_BUTTON)},
     -1,
     "Reloaded from {path} (46 entries).",
     false,
     6,
     {},
     {},
     {}},
};
INSTANTIATE_TEST_SUITE_P(Scrolling, EditorFlow, testing::ValuesIn(kScrolling),
                         [](const auto& info) { return info.param.name; });

// ---- hovering ----

struct HoverCase {
    // The first row in view, set before the lookup.
    int scroll;
    int x;
    int y;
    // The index in the whole list, not the place in view; -1 when the point is on no row.
    int row;
};

class EditorHover : public testing::TestWithParam<HoverCase> {};

TEST_P(EditorHover, FindsRowUnderMouseInView)
{
    reset_editor("unused.cfg");
    const HoverCase& c = GetParam();
    // Scrolling comes before the lookup because row_at adds the scroll position: y = 70 is row 0
    // at scroll 0 but row 11 at scroll 11.
    scroll_to(c.scroll);
    EXPECT_EQ(row_at(c.x, c.y), c.row);
}

// The points sit on both sides of each edge. Across, 16 to 803 belong to a row and 15 and 804
// don't. Down, row 0 covers 70 to 83 and row 1 starts at 84; the 35th row in view ends at 70 + 35
// * 14 - 1 = 559. At scroll 0 a point at 560 finds nothing although row 35 exists, because that
// row is out of view.
INSTANTIATE_TEST_SUITE_P(Bounds, EditorHover,
                         testing::Values(HoverCase{0, 803, 75, 0}, HoverCase{0, 804, 75, -1}, HoverCase{0, 16, 75, 0},
                                         HoverCase{0, 15, 75, -1}, HoverCase{0, 100, 69, -1}, HoverCase{0, 100, 70, 0},
                                         HoverCase{0, 100, 83, 0}, HoverCase{0, 100, 84, 1}, HoverCase{0, 100, 559, 34},
                                         HoverCase{0, 100, 560, -1}, HoverCase{0, 100, 600, -1},
                                         HoverCase{11, 100, 70, 11}, HoverCase{11, 100, 559, 45},
                                         HoverCase{11, 100, 560, -1}),
                         [](const auto& info) {
                             const HoverCase& c = info.param;
                             // The name is built from the numbers, so two cases with the same
                             // scroll and point would clash, and a negative number would put a
                             // minus sign into a name that can't hold one.
                             return "Scroll" + std::to_string(c.scroll) + "At" + std::to_string(c.x) + "x" +
                                    std::to_string(c.y);
                         });

// ---- the keyboard cursor ----

// A mouse move to p; the test moves SDL's mouse there, which queues it.
SDL_Event mouse_move(SDL_Point p)
{
    // Only the type and the position are filled in, since the test loop reads just these and never
    // pushes the event itself.
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = p.x;
    e.motion.y = p.y;
    return e;
}

std::vector<SDL_Event> repeated(SDL_Event e, int times)
{
    return std::vector<SDL_Event>(times, e);
}

std::vector<SDL_Event> joined(std::vector<SDL_Event> first, const std::vector<SDL_Event>& then)
{
    // first is taken by value, so the events of the caller are copied and not changed.
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Expected state after the last frame. A cursor of -1 means that no keyboard cursor is shown, and
// a selected of -1 that no row waits for a key; the two are independent, as a row chosen by mouse
// waits without a cursor.
struct CursorCase {
    const char* name;
    std::vector<SDL_Event> steps;
    int cursor;
    int scroll;
    int selected;
    std::string status;  // "{path}" stands for the config path
};

// GoogleTest finds this by the argument's namespace and prints the name for a failed case. Without
// it the parameter would be shown as raw bytes.
void PrintTo(const CursorCase& c, std::ostream* os)
{
    *os << c.name;
}

// Every step goes through SDL's event queue and is followed by one frame of
// the frame loop's run_frame, as a user's keys and moves come apart.
// SDL's queue and a software renderer drawing into a surface.
class KeyboardScreen : public testing::Test {
protected:
    // The assertions stop at the first thing that can't be created, and the test body is then
    // skipped. TearDown still runs in that case, which is why it checks both pointers for null.
    void SetUp() override
    {
        ASSERT_TRUE(queue_.ready()) << SDL_GetError();
        // 32 bits per pixel with red, green and blue in the low 24 bits, so a pixel read as a
        // number can be compared with a 0xRRGGBB colour after masking. EditorCursorMarker relies
        // on this format.
        surface_ = SDL_CreateRGBSurfaceWithFormat(0, WIN_W, WIN_H, 32, SDL_PIXELFORMAT_ARGB8888);
        ASSERT_NE(surface_, nullptr) << SDL_GetError();
        renderer_ = SDL_CreateSoftwareRenderer(surface_);
        ASSERT_NE(renderer_, nullptr) << SDL_GetError();
        reset_editor(path_.c_str());
    }

    void TearDown() override
    {
        // The renderer goes first because it draws into the surface and must not outlive it.
        if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
        if (surface_ != nullptr) SDL_FreeSurface(surface_);
    }

    // Declared first, so it is set up before the other members and destroyed after them; the
    // surface and renderer are gone by then, as TearDown has released them.
    EventQueue queue_;
    SDL_Surface* surface_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    TempDir dir_;
    std::string path_ = dir_.file("keymap.cfg");
};

// The fixture itself takes no parameter. Adding the parameter through WithParamInterface lets this
// suite and EditorCursorMarker share one fixture with different case types.
class EditorKeyboard : public KeyboardScreen, public testing::WithParamInterface<CursorCase> {};

TEST_P(EditorKeyboard, MovesCursorViewAndWait)
{
    const CursorCase& c = GetParam();
    testing::internal::CaptureStderr();
    for (const SDL_Event& e : c.steps) {
        if (e.type == SDL_MOUSEMOTION) {
            queue_.move_mouse(e.motion.x, e.motion.y);
        } else {
            queue_.push(e);
        }
        run_frame(renderer_);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(editor().cursor_row, c.cursor);
    EXPECT_EQ(editor().scroll_row, c.scroll);
    EXPECT_EQ(editor().selected_row, c.selected);
    EXPECT_EQ(editor().status_msg, with_path(c.status, path_));
}

// Single presses used by the tables below, which copy them and so have to come after them.
const SDL_Event kDown = key(SDLK_DOWN);
const SDL_Event kUp = key(SDLK_UP);
const SDL_Event kReturn = key(SDLK_RETURN);

// The first press only shows the cursor, on the first row in view, and later ones move it. Thus 36
// presses of Down end on row 35; the view held rows 0 to 34 and moves by one, to scroll 1. From
// End, 35 presses of Up go from row 45 to 10, one above the view at scroll 11, which becomes 10.
// When the wheel has moved the view away from a cursor on row 2, Down goes to row 3 and brings the
// view back just far enough, to scroll 3.
const CursorCase kCursorMoves[] = {
    {"FirstDownShowsCursorOnFirstRowInView", {kDown}, 0, 0, -1, kIdleStatus},
    {"FirstUpShowsCursorOnFirstRowInView", {kUp}, 0, 0, -1, kIdleStatus},
    {"DownMovesCursor", {kDown, kDown, kDown}, 2, 0, -1, kIdleStatus},
    {"UpStopsAtFirstRow", {kDown, kDown, kUp, kUp, kUp}, 0, 0, -1, kIdleStatus},
    {"DownBelowViewScrollsOneRow", repeated(kDown, 36), 35, 1, -1, kIdleStatus},
    {"UpAboveViewScrollsOneRow", joined({key(SDLK_END)}, repeated(kUp, 35)), 10, 10, -1, kIdleStatus},
    {"DownStopsAtLastRow", {key(SDLK_END), kDown}, 45, 11, -1, kIdleStatus},
    {"CtrlDownDoesNothing", {key(SDLK_DOWN, KMOD_LCTRL)}, -1, 0, -1, kIdleStatus},
    {"TabAndOtherKeysShowNoCursor", {key(SDLK_TAB), key(SDLK_a), key(SDLK_ESCAPE)}, -1, 0, -1, kIdleStatus},
    {"FirstDownAfterWheelShowsCursorOnFirstRowInView", {wheel(-1), kDown}, 3, 3, -1, kIdleStatus},
    {"CursorScrolledAwayComesBackIntoView", {kDown, kDown, kDown, wheel(-4), kDown}, 3, 3, -1, kIdleStatus},
};
INSTANTIATE_TEST_SUITE_P(Moves, EditorKeyboard, testing::ValuesIn(kCursorMoves),
                         [](const auto& info) { return info.param.name; });

// A page is 35 rows for the cursor and the view alike, each held within its own limits. The first
// Page Down takes the cursor from 0 to 35, but the view stops at 11. After 21 presses of Down the
// cursor is on row 20, and 20 + 35 = 55 is cut to 45. Page Up from row 45 gives 10, and the view
// goes from 11 to 0.
const CursorCase kCursorPaging[] = {
    {"PageDownCarriesCursorWithView", {key(SDLK_PAGEDOWN)}, 35, 11, -1, kIdleStatus},
    {"PageUpAfterPageDown", {key(SDLK_PAGEDOWN), key(SDLK_PAGEUP)}, 0, 0, -1, kIdleStatus},
    {"PageDownStopsCursorAtLastRow", joined(repeated(kDown, 21), {key(SDLK_PAGEDOWN)}), 45, 11, -1, kIdleStatus},
    {"PageUpFromLastRow", {key(SDLK_END), key(SDLK_PAGEUP)}, 10, 0, -1, kIdleStatus},
    {"EndShowsCursorOnLastRow", {key(SDLK_END)}, 45, 11, -1, kIdleStatus},
    {"HomeAfterEnd", {key(SDLK_END), key(SDLK_HOME)}, 0, 0, -1, kIdleStatus},
};
INSTANTIATE_TEST_SUITE_P(Paging, EditorKeyboard, testing::ValuesIn(kCursorPaging),
                         [](const auto& info) { return info.param.name; });

// With the mouse on row 6, the first Down shows the cursor there and the second moves it to 7.
// Moving the mouse over rows hides the cursor, but a move to (400, 30), above the list, doesn't.
// The reload case therefore shows that the reload hides the cursor: the move to its button lies
// off the rows as well.
const CursorCase kCursorAndMouse[] = {
    {"CursorShowsOnHoveredRow", {mouse_move(row_point(6)), kDown}, 6, 0, -1, kIdleStatus},
    {"CursorMovesOnFromHoveredRow", {mouse_move(row_point(6)), kDown, kDown}, 7, 0, -1, kIdleStatus},
    {"MouseMovedOverRowsHidesCursor", {kDown, kDown, mouse_move(row_point(9))}, -1, 0, -1, kIdleStatus},
    {"MouseMovedOffTheRowsKeepsCursor", {kDown, kDown, mouse_move({400, 30})}, 1, 0, -1, kIdleStatus},
    {"CursorShowsAgainWhereTheMouseIs", {kDown, kDown, mouse_move(row_point(9)), kDown}, 9, 0, -1, kIdleStatus},
    {"ClickAfterCursor",
     {kDown, mouse_move(row_point(4)), click(row_point(4))},
     -1,
     0,
     4,
     "Press key to bind to 'TAB' (ESC = cancel)."},
    {"ReloadHidesCursor",
     {kDown, kDown, mouse_move(RELOAD_BUTTON), click(RELOAD_BUTTON)},
     -1,
     0,
     -1,
     "Reloaded from {path} (46 entries)."},
};
INSTANTIATE_TEST_SUITE_P(Mouse, EditorKeyboard, testing::ValuesIn(kCursorAndMouse),
                         [](const auto& info) { return info.param.name; });

const CursorCase kCursorWaits[] = {
    {"FirstReturnOnlyShowsCursor", {kReturn}, 0, 0, -1, kIdleStatus},
    {"ReturnWaitsOnCursorRowAsAClickDoes",
     {kDown, kDown, kReturn},
     1,
     0,
     1,
     "Press key to bind to 'RIGHT' (ESC = cancel)."},
    {"KeypadEnterWaits", {kDown, key(SDLK_KP_ENTER)}, 0, 0, 0, kWaitingLeft},
    {"SpaceWaits", {kUp, key(SDLK_SPACE)}, 0, 0, 0, kWaitingLeft},
    {"ReturnBringsCursorRowBackIntoView", {kDown, wheel(-4), kReturn}, 0, 0, 0, kWaitingLeft},
    {"ReturnWhileWaitingIsBound",
     {kDown, kReturn, kReturn},
     0,
     0,
     -1,
     "Bound 'LEFT' -> RETURN. Shared with 'RETURN'. Ctrl+T: give it LEFT."},
    {"SpaceWhileWaitingIsBound",
     {kDown, kReturn, key(SDLK_SPACE)},
     0,
     0,
     -1,
     "Bound 'LEFT' -> SPACE. Shared with 'SPACE'. Ctrl+T: give it LEFT."},
    {"DownWhileWaitingIsBound",
     {kDown, kReturn, kDown},
     0,
     0,
     -1,
     "Bound 'LEFT' -> DOWN. Shared with 'DOWN'. Ctrl+T: give it LEFT."},
    {"EndWhileWaitingIsBound", {kDown, kReturn, key(SDLK_END)}, 0, 0, -1, "Bound 'LEFT' -> END."},
    {"EscapeThenDownMovesOn", {kDown, kReturn, key(SDLK_ESCAPE), kDown}, 1, 0, -1, "Bind cancelled."},
    {"CtrlWhileWaitingIsBound",
     {kDown, kReturn, key(SDLK_LCTRL, KMOD_LCTRL)},
     0,
     0,
     -1,
     "Bound 'LEFT' -> LCTRL. Shared with 'LCTRL'. Ctrl+T: give it LEFT."},
};
INSTANTIATE_TEST_SUITE_P(Waiting, EditorKeyboard, testing::ValuesIn(kCursorWaits),
                         [](const auto& info) { return info.param.name; });

// A held key: its first press, then the repeats SDL sends while it is down.
std::vector<SDL_Event> held(SDL_Keycode k, int repeats, Uint16 mod = KMOD_NONE)
{
    // The total is one more than repeats: held(SDLK_DOWN, 3) gives four events, the first with a
    // repeat mark of 0 and three with 1.
    return joined({key(k, mod)}, repeated(key(k, mod, 1), repeats));
}

// The list's moving keys follow their repeats while no row waits; no other
// key does, and a waiting row takes only a held key's first press.
const CursorCase kCursorRepeats[] = {
    {"HeldDownMovesOnWithEachRepeat", held(SDLK_DOWN, 3), 3, 0, -1, kIdleStatus},
    {"HeldDownScrollsPastTheView", held(SDLK_DOWN, 40), 40, 6, -1, kIdleStatus},
    {"HeldUpMovesBack", joined({key(SDLK_END)}, held(SDLK_UP, 4)), 40, 11, -1, kIdleStatus},
    {"HeldPageDownPagesOn", joined({kDown}, held(SDLK_PAGEDOWN, 1)), 45, 11, -1, kIdleStatus},
    {"HeldPageUpPagesBack", joined({key(SDLK_END)}, held(SDLK_PAGEUP, 1)), 0, 0, -1, kIdleStatus},
    {"HeldCtrlDownDoesNothing", held(SDLK_DOWN, 3, KMOD_LCTRL), -1, 0, -1, kIdleStatus},
    {"HeldEndAndHomeCountOnce", joined(held(SDLK_END, 2), held(SDLK_HOME, 2)), 0, 0, -1, kIdleStatus},
    {"RepeatWithoutItsPressIsDropped", {key(SDLK_DOWN, KMOD_NONE, 1)}, -1, 0, -1, kIdleStatus},
    {"RepeatOfAnotherKeyIsDropped", joined({kDown, kDown}, {key(SDLK_UP, KMOD_NONE, 1)}), 1, 0, -1, kIdleStatus},
    {"HeldReturnWaitsOnce", joined({kDown}, held(SDLK_RETURN, 3)), 0, 0, 0, kWaitingLeft},
    {"WaitingRowTakesOnlyTheFirstPressOfHeldDown", joined({kDown, kReturn}, held(SDLK_DOWN, 3)), 0, 0, -1,
     "Bound 'LEFT' -> DOWN. Shared with 'DOWN'. Ctrl+T: give it LEFT."},
    {"WaitStartedWhileDownIsHeldDropsItsRepeats",
     joined({kDown, mouse_move(row_point(4)), click(row_point(4))}, repeated(key(SDLK_DOWN, KMOD_NONE, 1), 2)), -1, 0,
     4, "Press key to bind to 'TAB' (ESC = cancel)."},
};
INSTANTIATE_TEST_SUITE_P(Repeats, EditorKeyboard, testing::ValuesIn(kCursorRepeats),
                         [](const auto& info) { return info.param.name; });

// ---- the keyboard cursor's marker ----

// WCAG's relative luminance of a 0xRRGGBB colour.
double luminance(uint32_t rgb)
{
    double sum = 0;
    // The weights for red, green and blue add up to 1, so the result runs from 0 for black to 1
    // for white.
    const double weights[] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
        // The shift is 16, 8 and 0 for i = 0, 1 and 2, which takes red, green and blue in the
        // order of the weights and scales each to 0 to 1.
        const double c = ((rgb >> (16 - 8 * i)) & 0xFF) / 255.0;
        // Undoes the sRGB encoding before weighting: a straight line for the darkest values and a
        // power curve above them. Weighting the encoded values directly would make dark colours
        // count as much too light.
        sum += weights[i] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return sum;
}

double contrast_ratio(uint32_t a, uint32_t b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // Taking the lighter one on top makes the order of the arguments irrelevant and the result at
    // least 1. The 0.05 keeps black from dividing by zero and sets the upper end: white on black
    // is 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct MarkerCase {
    const char* name;
    std::vector<SDL_Event> steps;
    // Counted from the first row in view: after End the cursor is on row 45 at scroll 11, which is
    // place 34.
    int view_row;   // where the marked row is in view
    uint32_t fill;  // the row's fill around the marker
};

void PrintTo(const MarkerCase& c, std::ostream* os)
{
    *os << c.name;
}

class EditorCursorMarker : public KeyboardScreen, public testing::WithParamInterface<MarkerCase> {
protected:
    uint32_t pixel(int x, int y) const
    {
        // The pitch is the length of a pixel row in bytes and may include padding, so the step
        // down is made on a byte pointer before the cast to 32-bit pixels. There is no bounds
        // check; x and y must lie within the surface.
        const auto* row = static_cast<const uint8_t*>(surface_->pixels) + y * surface_->pitch;
        // The mask drops the alpha byte, which the 0xRRGGBB colours in the cases don't have.
        return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
    }
};

// The marker is a triangle in the row's margin pointing at its text: from
// x = 18, ten pixels high in the row's middle, two pixels less each column
// to x = 22. It stands out from the fill around it with a contrast ratio of
// at least 7:1, and is the only mark in the margin.
TEST_P(EditorCursorMarker, PointsAtTheCursorRowFromTheMargin)
{
    const MarkerCase& c = GetParam();
    testing::internal::CaptureStderr();
    for (const SDL_Event& e : c.steps) {
        // Steps are pushed as they are, without the special handling of mouse moves in
        // EditorKeyboard, so the cases here use key presses alone.
        queue_.push(e);
        run_frame(renderer_);
    }
    testing::internal::GetCapturedStderr();
    const int top = 70 + 14 * c.view_row;
    // Taken from the middle of the tallest column and then used as the expected colour for the
    // whole triangle. The contrast check comes first, so a missing marker, where this pixel would
    // be the fill itself, fails with a ratio of 1.
    const uint32_t marker = pixel(18, top + 7);
    EXPECT_GE(contrast_ratio(marker, c.fill), 7.0) << std::hex << marker;
    // Wrong pixels are counted and reported once instead of giving up to 112 separate failures for
    // one misplaced marker.
    int wrong = 0;
    for (int y = top; y < top + 14; ++y) {
        for (int x = 16; x < 24; ++x) {
            // At x = 18 the half height is 5, so pixels 2 to 11 of the row are lit; at x = 22 it
            // is 1 and pixels 6 and 7 are lit. In the other columns it is 0, which makes the range
            // below empty and expects the plain fill.
            const int half = x >= 18 && x <= 22 ? 23 - x : 0;  // the column's half height
            const bool lit = y - top >= 7 - half && y - top < 7 + half;
            if (pixel(x, y) != (lit ? marker : c.fill)) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
    // the rows beside it have no marker
    for (int beside : {top - ROW_H, top + ROW_H}) {
        // The first row in view has no row above it, so that point is left out. Below place 34 the
        // point falls just under the list at y = 567 and must be free of the marker too.
        if (beside >= LIST_Y) {
            EXPECT_NE(pixel(18, beside + 7), marker);
        }
    }
}

// Three presses of Down put the cursor on row 2 and two put it on row 1; both have the same fill,
// since the cursor's row is drawn as hovered whether it is even or odd. Return turns the row into
// a waiting one with its own fill.
INSTANTIATE_TEST_SUITE_P(Rows, EditorCursorMarker,
                         testing::Values(MarkerCase{"EvenRow", {kDown, kDown, kDown}, 2, 0x2A3040},
                                         MarkerCase{"OddRow", {kDown, kDown}, 1, 0x2A3040},
                                         MarkerCase{"WaitingRow", {kDown, kDown, kReturn}, 1, 0x402030},
                                         MarkerCase{"ScrolledList", {key(SDLK_END)}, 34, 0x2A3040}),
                         [](const auto& info) { return info.param.name; });

// The marker's colour against each row fill there is: even, odd, hovered
// (the cursor's row) and waiting.
TEST(EditorCursorMarkerColour, StandsOutAgainstEveryRowFill)
{
    // The strictest of the four for a light marker is 0x2A3040, the lightest fill. Its luminance
    // is about 0.030, so the marker needs at least 7 * 0.080 - 0.05, about 0.51. A change to a
    // fill in the drawing code has to be repeated here, as these are copies of the numbers.
    for (uint32_t fill : {0x14181Fu, 0x191D26u, 0x2A3040u, 0x402030u}) {
        EXPECT_GE(contrast_ratio(CURSOR_MARKER_COLOR, fill), 7.0) << std::hex << fill;
    }
}

// ---- outcomes reported on the standard error stream ----

class EditorCommand : public testing::Test {
protected:
    void SetUp() override { reset_editor(path_.c_str()); }

    // Runs the command, returning what it wrote to the standard error stream.
    std::string run(void (*command)())
    {
        // The capture covers the command alone, so messages from the set-up of a test don't mix
        // with those being checked. Captures can't be nested, so run must not be called while
        // another one is active.
        testing::internal::CaptureStderr();
        command();
        return testing::internal::GetCapturedStderr();
    }

    TempDir dir_;
    std::string path_ = dir_.file("keymap.cfg");
};

TEST_F(EditorCommand, SaveIntoMissingDirectoryFailsAndChangesNothing)
{
    std::string path = dir_.file("missing/keymap.cfg");
    change_editor([&](Editor& e) { e.cfg_path = path; });
    handle_mouse_click(row_point(0).x, row_point(0).y);
    handle_key(key(SDLK_k).key);
    handle_mouse_click(row_point(2).x, row_point(2).y);

    // the system's reason ("No such file or directory"), then the closing line
    const std::vector<std::string> lines = test_support::split_lines(run(action_save));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("hx_keymap_save: '" + path + "': ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "hx_keymap_save: cannot open '" + path + "' for writing");
    // the closing line's reason on screen too, the path giving way in its
    // middle to fit the status bar
    const std::string& status = editor().status_msg;
    EXPECT_EQ(status.rfind("SAVE FAILED - check stderr. cannot open '" + path.substr(0, 1), 0), 0u) << status;
    EXPECT_NE(status.find("/missing/keymap.cfg' for writing"), std::string::npos) << status;
    EXPECT_LE(status.size(), STATUS_CELLS) << status;
    EXPECT_EQ(editor().status_kind, StatusKind::FAILURE);
    EXPECT_TRUE(editor_dirty());
    EXPECT_EQ(editor().selected_row, 2);
    EXPECT_EQ(editor().rows[0].sdl_key, SDLK_k);
    EXPECT_TRUE(editor().rows[0].modified);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// An empty path is the default name, in the working directory.
TEST_F(EditorCommand, SaveToEmptyPathWritesTheDefaultName)
{
    change_editor([&](Editor& e) { e.cfg_path = ""; });
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    EXPECT_EQ(run(action_save), "");
    std::filesystem::current_path(old);
    EXPECT_EQ(editor().status_msg, "Saved " + std::to_string(editor().rows.size()) + " entries to halcyra_keymap.cfg");
    EXPECT_TRUE(std::filesystem::exists(dir_.file("halcyra_keymap.cfg")));
}

TEST_F(EditorCommand, ReloadOfMissingFileShowsDefaults)
{
    change_editor([&](Editor& e) {
        e.rows.clear();
        e.file_rows.clear();
    });
    EXPECT_EQ(run(action_reload), "hx_keymap: '" + path_ + "' not found, using built-in defaults (46 entries)\n");
    EXPECT_EQ(editor().status_msg, "Reloaded from " + path_ + " (46 entries).");
    ASSERT_EQ(editor().rows.size(), 46u);
    EXPECT_EQ(editor().rows[8].action, "S");
    EXPECT_EQ(editor().rows[8].sdl_key, SDLK_s);
    EXPECT_EQ(editor().rows[8].key_val, 0x0080);
    EXPECT_EQ(editor().rows[8].spec_off, 0x918B);
}

TEST_F(EditorCommand, ReloadCopiesFileEntriesIntoRowsThatOutliveTheStore)
{
    write_file(path_, "JUMP SPACE key=0x8000 spec=0x10\nFIRE x\n");
    EXPECT_EQ(run(action_reload), "hx_keymap: loaded 2 entries from '" + path_ + "' (0 skipped)\n");
    EXPECT_EQ(editor().status_msg, "Reloaded from " + path_ + " (2 entries).");
    run(hx_keymap_load_defaults);  // the store's names are gone; the rows keep theirs
    ASSERT_EQ(editor().rows.size(), 2u);
    EXPECT_EQ(editor().rows[0].action, "JUMP");
    EXPECT_EQ(editor().rows[0].sdl_key, SDLK_SPACE);
    EXPECT_EQ(editor().rows[0].key_val, 0x8000);
    EXPECT_EQ(editor().rows[0].spec_off, 0x10);
    EXPECT_EQ(editor().rows[1].action, "FIRE");
    EXPECT_FALSE(editor().rows[1].modified);
}

// Texts are kept whole however long; the drawing cuts what does not fit
// the status bar (test_editor_render).
TEST_F(EditorCommand, PromptKeepsALongNameWhole)
{
    std::string action(200, 'A');
    write_file(path_, action + " LEFT\n");
    run(action_reload);
    handle_mouse_click(row_point(0).x, row_point(0).y);
    EXPECT_EQ(editor().status_msg, "Press key to bind to '" + action + "' (ESC = cancel).");
}

TEST_F(EditorCommand, CommandOutcomeKeepsALongPathWhole)
{
    std::string path = dir_.file(std::string(300, 'p'));  // too long a name to open
    change_editor([&](Editor& e) { e.cfg_path = path; });
    run(action_reload);
    EXPECT_EQ(editor().status_msg, "Reloaded from " + path + " (46 entries).");
}

// Reload and Reset Defaults keep the list where it was, as far as the new
// number of rows allows.
struct KeepScrollCase {
    int file_entries;
    int scroll_before;
    int scroll_after;
};

class EditorKeepsScroll : public testing::TestWithParam<KeepScrollCase> {};

TEST_P(EditorKeepsScroll, OnReload)
{
    const KeepScrollCase& c = GetParam();
    TempDir dir;
    std::string path = dir.file("keymap.cfg");
    reset_editor(path.c_str());
    std::string file;
    for (int i = 0; i < c.file_entries; ++i) file += "A" + std::to_string(i) + " LEFT\n";
    write_file(path, file);
    scroll_to(c.scroll_before);
    ASSERT_EQ(editor().scroll_row, c.scroll_before);

    testing::internal::CaptureStderr();
    action_reload();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(editor().rows.size(), static_cast<size_t>(c.file_entries));
    EXPECT_EQ(editor().scroll_row, c.scroll_after);
}

// The largest scroll after the reload is the new number of rows less 35, but not below 0. With 40
// rows it is 5, so 11 becomes 5 and 3 stays; with 35 or 2 rows it is 0; with 60 it is 25, so 11
// stays.
INSTANTIATE_TEST_SUITE_P(Positions, EditorKeepsScroll,
                         testing::Values(KeepScrollCase{46, 11, 11}, KeepScrollCase{40, 11, 5},
                                         KeepScrollCase{40, 3, 3}, KeepScrollCase{35, 11, 0}, KeepScrollCase{2, 11, 0},
                                         KeepScrollCase{60, 11, 11}),
                         [](const auto& info) {
                             const KeepScrollCase& c = info.param;
                             return "Scroll" + std::to_string(c.scroll_before) + "With" +
                                    std::to_string(c.file_entries) + "Rows";
                         });

// ---- the whole program ----

struct RunCase {
    const char* name;
    std::vector<SDL_Event> events;  // queued before main starts
    // With -1 nothing is added, so the events of the case must end the frame loop themselves, or
    // main would not return.
    int quit_signal;                // 0: a quit event ends the run; -1: the events alone
    bool saved;
    // What follows the loading message on the error stream, with its newline; empty when nothing
    // is to be reported.
    const char* unsaved_line;
};

class EditorMain : public testing::TestWithParam<RunCase> {};

// main runs with SDL's dummy video driver and software renderer, chosen here
// as a user would choose them, whatever the environment says. SDL is already up when main starts, so the
// events queued beforehand are still there for its first frame.
TEST_P(EditorMain, RunsTheFrameLoopUntilQuitAndReportsUnsavedChanges)
{
    const RunCase& c = GetParam();
    TempDir dir;
    std::string path = dir.file("keymap.cfg");
    // main works on the same g_editor as the tests before it, so their rows and unsaved marks have
    // to go first.
    reset_editor(path.c_str());
    // The override priority makes the hint win over an environment variable. Both hints are set
    // before SDL_Init because the video driver is chosen there.
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "dummy", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "software", SDL_HINT_OVERRIDE);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // The copy of each event is needed because SDL_PushEvent takes a pointer to a non-const event.
    // A result of 1 means queued; 0 would mean that a filter dropped it.
    for (SDL_Event e : c.events) ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    if (c.quit_signal > 0) {
        // SDL installs its handlers for SIGINT and SIGTERM while it starts and turns these signals
        // into a quit event. Raised before SDL_Init, the signal would end the test program
        // instead.
        raise(c.quit_signal);
    } else if (c.quit_signal == 0) {
        SDL_Event quit = quit_request();
        SDL_PushEvent(&quit);
    }

    // argv needs writable characters, so the arguments are kept in strings that live until main
    // has returned. The null pointer closes the array and is not counted in the 2 passed below.
    std::string program = "halcyra_keymap_editor";
    std::string keymap = "--keymap=" + path;
    char* argv[] = {program.data(), keymap.data(), nullptr};
    testing::internal::CaptureStderr();
    int status = editor_main(2, argv);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 0);
    // The whole stream is compared, so any further message fails the case. The file doesn't exist
    // at the start, which is why the line about built-in defaults comes first each time.
    EXPECT_EQ(err, "hx_keymap: '" + path + "' not found, using built-in defaults (46 entries)\n" + c.unsaved_line);
    EXPECT_EQ(std::filesystem::exists(path), c.saved);
}

// Compared as part of the whole stream, so the newline belongs to it.
const char* const kUnsaved = "[keymap_editor] Quit with unsaved changes.\n";

// A quit event or a signal ends the run at once even with edits, and the loss is reported on the
// error stream. Closing the window and Ctrl+Q ask first: the window needs a second close, and the
// Ctrl+Q case gets its end from the quit event queued after it. After Ctrl+S there is nothing
// unsaved, so the file exists and no line is written.
INSTANTIATE_TEST_SUITE_P(
    Runs, EditorMain,
    testing::Values(
        RunCase{"Clean", {}, 0, false, ""},
        RunCase{"QuitEventWithRebinding", {click(row_point(0)), key(SDLK_k)}, 0, false, kUnsaved},
        RunCase{"WindowClosedTwiceWithRebinding",
                {click(row_point(0)), key(SDLK_k), window_close(), window_close()},
                -1,
                false,
                kUnsaved},
        RunCase{"SigtermWithRebinding", {click(row_point(0)), key(SDLK_k)}, SIGTERM, false, kUnsaved},
        RunCase{"SigintWithRebinding", {click(row_point(0)), key(SDLK_k)}, SIGINT, false, kUnsaved},
        RunCase{"CtrlQWithRebinding", {click(row_point(0)), key(SDLK_k), key(SDLK_q, KMOD_LCTRL)}, 0, false, kUnsaved},
        RunCase{"SavedBeforeQuit", {click(row_point(0)), key(SDLK_k), key(SDLK_s, KMOD_LCTRL)}, 0, true, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
