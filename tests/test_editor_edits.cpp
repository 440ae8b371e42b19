// What the editor does to keep a player's edits: commands that would drop
// unsaved edits ask twice, Undo and Redo, keys shared by several rows, the
// file given on the command line or dropped on the window. Events go
// through the frame loop's own dispatch; files are real ones in a
// temporary directory.
#include "editor/editor_harness.h"

#include <functional>
#include <vector>

namespace {

using namespace editor_test;

// Three entries; the editor shows them as rows 0 to 2.
const std::string kFile = "JUMP SPACE key=0x8000\nFIRE LCTRL key=0x4000\nMAP m spec=0x10\n";
// Two entries against the three of kFile, on other keys, so a test can tell from the rows alone
// which of the two files is open.
const std::string kOtherFile = "DUCK s\nDASH LSHIFT\n";

// The middle of row i in window coordinates: the list starts at y = 70 and a row is 14 high, so
// row 2 gives 70 + 28 + 7 = 105. The numbers are written out here, so a change of the list's
// layout must be made here too. It holds only while the list is not scrolled.
SDL_Point row_point(int i)
{
    return {100, 70 + 14 * i + 7};
}

// One point inside each button, in window coordinates. A button that moves away from its point
// makes the click miss, and the tests that use it fail.
constexpr SDL_Point RELOAD_BUTTON{200, 570};
constexpr SDL_Point RESET_BUTTON{400, 570};
constexpr SDL_Point QUIT_BUTTON{750, 570};

// As SDL delivers a drop: its beginning, then each file's path in memory
// the receiver frees.
SDL_Event drop_begin()
{
    SDL_Event e{};
    e.type = SDL_DROPBEGIN;
    return e;
}

SDL_Event dropped_file(const std::string& path)
{
    SDL_Event e{};
    e.type = SDL_DROPFILE;
    // The copy must come from SDL's allocator, as the receiver releases it. Each event made here
    // may therefore be sent only once: a second send would pass on a path already freed.
    e.drop.file = SDL_strdup(path.c_str());
    return e;
}

// Each test starts with kFile loaded into three clean rows and a second keymap lying beside it.
// Input goes in as events through send(), and results are read from the shared editor() state,
// which SetUp resets for each test.
class Edits : public testing::Test {
protected:
    void SetUp() override
    {
        write_file(path_, kFile);
        write_file(other_, kOtherFile);
        reset_editor(path_.c_str());
        // After the reset the rows are the built-in defaults, so the file has to be loaded. With
        // no edits at stake the reload goes on at once, and the size check below shows that the
        // file's three entries took the place of the 46 defaults.
        quietly([] { action_reload(); });
        ASSERT_EQ(editor().rows.size(), 3u);
    }

    // One file dropped on the window.
    static void drop(const std::string& path)
    {
        // The beginning is sent for every drop, because only the first file after it is opened.
        // Without it, a second call could count as one more file of the drop before.
        send(drop_begin());
        send(dropped_file(path));
    }

    // Goes the user's way: the click makes the row wait and the next key press is bound to it. If
    // the row already holds k, nothing is gained by the call, so the tests pass keys that differ.
    static void bind(int row, SDL_Keycode k)
    {
        send(click(row_point(row)));
        send(key(k));
    }

    static std::vector<SDL_Keycode> keys()
    {
        std::vector<SDL_Keycode> k;
        for (const EditableRow& row : editor().rows) k.push_back(row.sdl_key);
        return k;
    }

    static std::vector<bool> marks()
    {
        std::vector<bool> m;
        for (const EditableRow& row : editor().rows) m.push_back(row.modified);
        return m;
    }

    // Must stay above path_ and other_: members are initialised in the order they are declared,
    // and both of those call dir_.file().
    TempDir dir_;
    std::string path_ = dir_.file("keymap.cfg");
    std::string other_ = dir_.file("other.cfg");
};

// ---- commands that drop unsaved edits ----

enum class Outcome { QUIT, RELOAD, RESET, OPEN };

struct GuardCase {
    const char* name;
    // Builds the events anew at each call instead of holding a list, since a test sends the
    // command twice and a dropped path can be handed over only once. Only the dropped file uses
    // the argument.
    std::function<std::vector<SDL_Event>(const std::string& other)> command;
    const char* warning;
    Outcome outcome;
};

// Different ways to the same command share one warning text and one outcome. The names become
// parts of the test names, so they must be unique and made of letters, digits and underscores.
const GuardCase kGuarded[] = {
    {"QuitButton", [](const std::string&) { return std::vector<SDL_Event>{click(QUIT_BUTTON)}; },
     "Unsaved changes: Quit again to drop them.", Outcome::QUIT},
    {"CtrlQ", [](const std::string&) { return std::vector<SDL_Event>{key(SDLK_q, KMOD_LCTRL)}; },
     "Unsaved changes: Quit again to drop them.", Outcome::QUIT},
    {"WindowClose", [](const std::string&) { return std::vector<SDL_Event>{window_close()}; },
     "Unsaved changes: Quit again to drop them.", Outcome::QUIT},
    {"ReloadButton", [](const std::string&) { return std::vector<SDL_Event>{click(RELOAD_BUTTON)}; },
     "Unsaved changes: Reload again to drop them.", Outcome::RELOAD},
    {"CtrlR", [](const std::string&) { return std::vector<SDL_Event>{key(SDLK_r, KMOD_LCTRL)}; },
     "Unsaved changes: Reload again to drop them.", Outcome::RELOAD},
    {"ResetButton", [](const std::string&) { return std::vector<SDL_Event>{click(RESET_BUTTON)}; },
     "Unsaved changes: Reset Defaults again to drop them.", Outcome::RESET},
    {"CtrlD", [](const std::string&) { return std::vector<SDL_Event>{key(SDLK_d, KMOD_LCTRL)}; },
     "Unsaved changes: Reset Defaults again to drop them.", Outcome::RESET},
    {"DroppedFile",
     [](const std::string& other) {
         return std::vector<SDL_Event>{drop_begin(), dropped_file(other)};
     },
     "Unsaved changes: drop the file again to open it and drop them.", Outcome::OPEN},
};

// Edits is already a testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class Guard : public Edits, public testing::WithParamInterface<GuardCase> {
protected:
    // Whether the command went on, by what it leaves.
    testing::AssertionResult went_on(Outcome outcome) const
    {
        switch (outcome) {
        case Outcome::QUIT:
            if (!editor().running) return testing::AssertionSuccess();
            return testing::AssertionFailure() << "still running";
        case Outcome::RELOAD:
            // Without edits the keys are the same before and after a reload, so there only the
            // status text proves that it ran. With edits, the first row must be back from k to
            // SPACE.
            if (keys() == std::vector<SDL_Keycode>{SDLK_SPACE, SDLK_LCTRL, SDLK_m} && !editor_dirty() &&
                editor().status_msg == "Reloaded from " + path_ + " (3 entries).")
                return testing::AssertionSuccess();
            return testing::AssertionFailure() << "not reloaded: " << editor().status_msg;
        case Outcome::RESET:
            // The dirty state is not looked at here: the defaults count as unsaved after a reset,
            // unlike the rows after a reload or an opened file.
            if (editor().rows.size() == 46 && editor().status_msg == "Reset to built-in defaults (UNSAVED).")
                return testing::AssertionSuccess();
            return testing::AssertionFailure() << "not reset: " << editor().status_msg;
        case Outcome::OPEN:
            if (editor().cfg_path == other_ && keys() == std::vector<SDL_Keycode>{SDLK_s, SDLK_LSHIFT} &&
                !editor_dirty() && editor().status_msg == "Opened " + other_ + " (2 entries).")
                return testing::AssertionSuccess();
            return testing::AssertionFailure() << "not opened: " << editor().status_msg;
        }
        // No enumerator gets here; the line gives the function a result after the switch.
        return testing::AssertionFailure();
    }
};

TEST_P(Guard, WithEditsTheFirstPressOnlyWarnsAndTheSecondGoesOn)
{
    const GuardCase& c = GetParam();
    bind(0, SDLK_k);
    for (const SDL_Event& e : c.command(other_)) send(e);
    // The first press may change nothing but the status: the editor still runs, and path, keys and
    // marks are as the bind left them.
    EXPECT_EQ(editor().status_msg, c.warning);
    EXPECT_TRUE(editor().running);
    EXPECT_TRUE(editor_dirty());
    EXPECT_EQ(editor().cfg_path, path_);
    EXPECT_EQ(keys(), (std::vector<SDL_Keycode>{SDLK_k, SDLK_LCTRL, SDLK_m}));
    EXPECT_EQ(marks(), (std::vector<bool>{true, false, false}));

    for (const SDL_Event& e : c.command(other_)) send(e);
    EXPECT_TRUE(went_on(c.outcome));
}

TEST_P(Guard, WithoutEditsGoesOnAtOnce)
{
    const GuardCase& c = GetParam();
    for (const SDL_Event& e : c.command(other_)) send(e);
    EXPECT_TRUE(went_on(c.outcome));
}

// The warning covers the edits it was given for: one more edit, and the
// next press warns again.
TEST_P(Guard, AnEditAfterTheWarningWarnsAgain)
{
    const GuardCase& c = GetParam();
    bind(0, SDLK_k);
    for (const SDL_Event& e : c.command(other_)) send(e);
    // The warning from the first press is still pending when this second edit is made. The command
    // must then warn afresh, and both edits, k and j, must still be in the rows.
    bind(1, SDLK_j);
    for (const SDL_Event& e : c.command(other_)) send(e);
    EXPECT_EQ(editor().status_msg, c.warning);
    EXPECT_TRUE(editor().running);
    EXPECT_EQ(keys(), (std::vector<SDL_Keycode>{SDLK_k, SDLK_j, SDLK_m}));
}

INSTANTIATE_TEST_SUITE_P(Commands, Guard, testing::ValuesIn(kGuarded),
                         [](const auto& info) { return info.param.name; });

// Quit's button, Ctrl+Q and the window's close button are one command.
TEST_F(Edits, EveryWayOfQuittingAnswersTheOthersWarning)
{
    bind(0, SDLK_k);
    send(click(QUIT_BUTTON));
    // A window_close() is a request that can be answered with a warning, whereas quit_request()
    // ends the editor even with edits. Here it ends only because the button has already given
    // Quit's warning.
    send(window_close());
    EXPECT_FALSE(editor().running);
}

// Another command's warning does not count for this one.
TEST_F(Edits, ReloadAfterQuitsWarningWarnsItself)
{
    bind(0, SDLK_k);
    send(key(SDLK_q, KMOD_LCTRL));
    send(key(SDLK_r, KMOD_LCTRL));
    EXPECT_EQ(editor().status_msg, "Unsaved changes: Reload again to drop them.");
    EXPECT_TRUE(editor().running);
    EXPECT_EQ(editor().rows[0].sdl_key, SDLK_k);
}

TEST_F(Edits, DroppingAnotherFileAfterTheWarningWarnsForThatOne)
{
    const std::string third = dir_.file("third.cfg");
    write_file(third, "ONE 1\n");
    bind(0, SDLK_k);
    drop(other_);
    // The warning reads the same for both files, so the unchanged path is what shows that this
    // drop was not taken as the second one of other_.
    drop(third);
    EXPECT_EQ(editor().status_msg, "Unsaved changes: drop the file again to open it and drop them.");
    EXPECT_EQ(editor().cfg_path, path_);
    drop(third);
    EXPECT_EQ(editor().cfg_path, third);
    EXPECT_EQ(editor().rows.size(), 1u);
}

// SIGINT and SIGTERM reach the editor as SDL_QUIT: it ends at once.
TEST_F(Edits, QuitEventEndsAtOnceWithEdits)
{
    bind(0, SDLK_k);
    send(quit_request());
    EXPECT_FALSE(editor().running);
}

// A saved edit is no longer at stake.
TEST_F(Edits, AfterSaveQuitGoesOnAtOnce)
{
    bind(0, SDLK_k);
    send(key(SDLK_s, KMOD_LCTRL));
    ASSERT_FALSE(editor_dirty());
    send(key(SDLK_q, KMOD_LCTRL));
    EXPECT_FALSE(editor().running);
}

// ---- undo and redo ----

struct UndoStep {
    SDL_Event event;
    std::string status;
    // An empty list also makes the loop check only the number of rows.
    std::vector<SDL_Keycode> keys;  // empty: the 46 defaults
    std::vector<bool> marks;        // ignored for the defaults, where every row is marked
    bool dirty;
};

// Three binds and a Reset Defaults, all taken back, and done again.
TEST_F(Edits, UndoAndRedoStepThroughThreeBindsAndAReset)
{
    bind(0, SDLK_a);
    bind(1, SDLK_b);
    bind(2, SDLK_c);
    // The three binds are unsaved, so the first click only warns and the second resets. The
    // warning is no step of the history: the first Undo below takes back the reset itself.
    send(click(RESET_BUTTON));
    send(click(RESET_BUTTON));
    ASSERT_EQ(editor().rows.size(), 46u);

    // A key event owns no memory, so one copy can be sent again and again, unlike a dropped file.
    const SDL_Event undo = key(SDLK_z, KMOD_LCTRL);
    const SDL_Event redo = key(SDLK_y, KMOD_LCTRL);
    const SDL_Event shift_redo = key(SDLK_z, KMOD_LCTRL | KMOD_LSHIFT);
    // The steps run in order, each on the state the one before left. Four changes give four Undos
    // and a fifth that finds nothing, then the same for Redo. The fourth Undo brings back the
    // file's own keys, so the keymap is clean again. Undoing or redoing the reset takes one press,
    // without a warning, even with edits unsaved.
    const std::vector<UndoStep> steps = {
        {undo,
         "Undone: Reset Defaults; the keys before it are back.",
         {SDLK_a, SDLK_b, SDLK_c},
         {true, true, true},
         true},
        {undo, "Undone: 'MAP' is back on m.", {SDLK_a, SDLK_b, SDLK_m}, {true, true, false}, true},
        {undo, "Undone: 'FIRE' is back on LCTRL.", {SDLK_a, SDLK_LCTRL, SDLK_m}, {true, false, false}, true},
        {undo, "Undone: 'JUMP' is back on SPACE.", {SDLK_SPACE, SDLK_LCTRL, SDLK_m}, {false, false, false}, false},
        {undo, "Nothing to undo.", {SDLK_SPACE, SDLK_LCTRL, SDLK_m}, {false, false, false}, false},
        {redo, "Redone: Bound 'JUMP' -> a.", {SDLK_a, SDLK_LCTRL, SDLK_m}, {true, false, false}, true},
        {shift_redo, "Redone: Bound 'FIRE' -> b.", {SDLK_a, SDLK_b, SDLK_m}, {true, true, false}, true},
        {redo, "Redone: Bound 'MAP' -> c.", {SDLK_a, SDLK_b, SDLK_c}, {true, true, true}, true},
        {redo, "Redone: Reset to built-in defaults (UNSAVED).", {}, {}, true},
        {redo, "Nothing to redo.", {}, {}, true},
    };
    for (const UndoStep& step : steps) {
        send(step.event);
        SCOPED_TRACE(step.status);
        EXPECT_EQ(editor().status_msg, step.status);
        EXPECT_EQ(editor_dirty(), step.dirty);
        if (step.keys.empty()) {
            EXPECT_EQ(editor().rows.size(), 46u);
            continue;
        }
        EXPECT_EQ(keys(), step.keys);
        EXPECT_EQ(marks(), step.marks);
    }
}

// After a save the file holds the edits: Undo makes the keymap unsaved
// again, and Redo clean.
TEST_F(Edits, UndoAfterSaveDiffersFromTheFile)
{
    bind(0, SDLK_a);
    send(key(SDLK_s, KMOD_LCTRL));
    ASSERT_FALSE(editor_dirty());
    send(key(SDLK_z, KMOD_LCTRL));
    EXPECT_EQ(keys(), (std::vector<SDL_Keycode>{SDLK_SPACE, SDLK_LCTRL, SDLK_m}));
    // Row 0 is back on SPACE, its first key, and is marked all the same: the saved file now holds
    // a, and the mark tells the difference from the file.
    EXPECT_EQ(marks(), (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(editor_dirty());
    send(key(SDLK_y, KMOD_LCTRL));
    EXPECT_EQ(marks(), (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(editor_dirty());
}

TEST_F(Edits, ReloadForgetsTheHistory)
{
    bind(0, SDLK_a);
    // The first press warns about the bind and the second reloads.
    send(key(SDLK_r, KMOD_LCTRL));
    send(key(SDLK_r, KMOD_LCTRL));
    send(key(SDLK_z, KMOD_LCTRL));
    EXPECT_EQ(editor().status_msg, "Nothing to undo.");
    EXPECT_EQ(keys(), (std::vector<SDL_Keycode>{SDLK_SPACE, SDLK_LCTRL, SDLK_m}));
}

TEST_F(Edits, ABindAfterUndoDropsWhatCouldBeRedone)
{
    bind(0, SDLK_a);
    send(key(SDLK_z, KMOD_LCTRL));
    // This bind takes the place of the undone one, so Redo has nothing left and JUMP stays on
    // SPACE instead of going to a.
    bind(1, SDLK_b);
    send(key(SDLK_y, KMOD_LCTRL));
    EXPECT_EQ(editor().status_msg, "Nothing to redo.");
    EXPECT_EQ(keys(), (std::vector<SDL_Keycode>{SDLK_SPACE, SDLK_b, SDLK_m}));
}

// Undo gives a row back even the Escape key, which no bind can give it.
TEST_F(Edits, UndoGivesBackEscape)
{
    write_file(path_, "MENU ESCAPE\n");
    // One press is enough, as no edit has been made yet. Loading from a file is how the row comes
    // to hold ESCAPE.
    send(key(SDLK_r, KMOD_LCTRL));
    bind(0, SDLK_F1);
    send(key(SDLK_z, KMOD_LCTRL));
    EXPECT_EQ(editor().rows[0].sdl_key, SDLK_ESCAPE);
    EXPECT_EQ(editor().status_msg, "Undone: 'MENU' is back on ESCAPE.");
}

// A waiting row takes every key, Ctrl+Z, Ctrl+R and Ctrl+D too.
TEST_F(Edits, WaitingRowTakesTheCommandKeys)
{
    for (SDL_Keycode k : {SDLK_z, SDLK_y, SDLK_r, SDLK_d}) {
        // A bind ends the waiting, so the row must be clicked again for each key.
        send(click(row_point(2)));
        send(key(k, KMOD_LCTRL));
        // By the time r and d come, edits are unsaved, and either one taken as a command would
        // only warn and leave three rows. The row's key is what shows that the press was bound.
        EXPECT_EQ(editor().rows[2].sdl_key, k);
        EXPECT_EQ(editor().rows.size(), 3u);
        EXPECT_EQ(editor().selected_row, -1);
    }
}

// ---- shared keys ----

TEST_F(Edits, BindOntoAKeyAnotherRowHoldsNamesIt)
{
    // The offer at the end of the status names SPACE, the key JUMP has just given up, for the row
    // it now shares LCTRL with.
    bind(0, SDLK_LCTRL);
    EXPECT_EQ(editor().status_msg, "Bound 'JUMP' -> LCTRL. Shared with 'FIRE'. Ctrl+T: give it SPACE.");
    EXPECT_EQ(editor().rows[0].sdl_key, SDLK_LCTRL);  // allowed: the lookup merges both
}

TEST_F(Edits, BindOntoAKeySeveralRowsHoldCountsThem)
{
    write_file(path_, "A x\nB x\nC x\nD y\n");
    send(key(SDLK_r, KMOD_LCTRL));
    // A, B and C hold x: the first in row order is named and the other two are counted. The key
    // offered is y, which D held before.
    bind(3, SDLK_x);
    EXPECT_EQ(editor().status_msg, "Bound 'D' -> x. Shared with 'A' and 2 more. Ctrl+T: give it y.");
}

// Long names give way in their middles: the whole fits the 100 cells of the
// status bar, and the shared part stays in sight.
TEST_F(Edits, SharedTextWithLongNamesFitsTheStatusBar)
{
    // In full the text would take 210 cells: 60 for the fixed words, 70 and 80 for the names. That
    // leaves 40 of the 100 cells for both names together, so both must be cut.
    const std::string a(70, 'A');
    const std::string b(80, 'B');
    write_file(path_, a + " x\n" + b + " y\nC y\n");
    send(key(SDLK_r, KMOD_LCTRL));
    bind(0, SDLK_y);
    const std::string& s = editor().status_msg;
    EXPECT_LE(s.size(), STATUS_CELLS);
    EXPECT_EQ(s.rfind("Bound 'AAAA", 0), 0u) << s;
    EXPECT_NE(s.find("A...A"), std::string::npos) << s;
    EXPECT_NE(s.find("AAA' -> y. Shared with 'BBB"), std::string::npos) << s;
    EXPECT_NE(s.find("B...B"), std::string::npos) << s;
    EXPECT_NE(s.find("BBB' and 1 more. Ctrl+T: give it x."), std::string::npos) << s;
}

TEST_F(Edits, SharedKeyCountsComeFromTheRows)
{
    write_file(path_, "A x\nB x\nC x\nD y\nE z\nF z\n");
    send(key(SDLK_r, KMOD_LCTRL));
    // Each number counts the other rows on the same key, not the row itself: three rows on x give
    // 2 each, a key held once gives 0.
    EXPECT_EQ(shared_key_counts(editor().rows), (std::vector<int>{2, 2, 2, 0, 1, 1}));
}

TEST(SharedKeys, TheDefaultsShareNoKey)
{
    reset_editor("keymap.cfg");
    EXPECT_EQ(shared_key_counts(editor().rows), std::vector<int>(46, 0));
}

// ---- the file it is given ----

struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    std::string path;
};

class CommandLine : public testing::TestWithParam<ArgsCase> {};

TEST_P(CommandLine, NamesTheKeymap)
{
    // The program's name comes first, as in main's argv. Were it read as a path, the case without
    // arguments would end up with it.
    std::vector<std::string> args = {"halcyra_keymap_editor"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must be complete before this loop and
    // must not change until the call is done. No null pointer ends the list; the count passed
    // along bounds it.
    for (std::string& a : args) argv.push_back(a.data());
    reset_editor("halcyra_keymap.cfg");
    ASSERT_TRUE(read_command_line(static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ(editor().cfg_path, GetParam().path);
}

// The last argument that names a path wins, whichever form it has. An unknown option or an empty
// argument leaves the path as it was.
INSTANTIATE_TEST_SUITE_P(Paths, CommandLine,
                         testing::Values(ArgsCase{"None", {}, "halcyra_keymap.cfg"},
                                         ArgsCase{"Positional", {"my.cfg"}, "my.cfg"},
                                         ArgsCase{"Option", {"--keymap=a.cfg"}, "a.cfg"},
                                         ArgsCase{"LaterPositionalWins", {"--keymap=a.cfg", "b.cfg"}, "b.cfg"},
                                         ArgsCase{"LaterOptionWins", {"b.cfg", "--keymap=a.cfg"}, "a.cfg"},
                                         ArgsCase{"UnknownOptionIgnored", {"--fast", "c.cfg"}, "c.cfg"},
                                         ArgsCase{"EmptyArgumentIgnored", {"c.cfg", ""}, "c.cfg"}),
                         [](const auto& info) { return info.param.name; });

// Of several files dropped at once the first is opened, and the others
// neither open nor warn.
TEST_F(Edits, OfAFewFilesDroppedAtOnceTheFirstIsOpened)
{
    const std::string third = dir_.file("third.cfg");
    write_file(third, "ONE 1\n");
    send(drop_begin());
    send(dropped_file(other_));
    send(dropped_file(third));
    EXPECT_EQ(editor().cfg_path, other_);
    EXPECT_EQ(editor().status_msg, "Opened " + other_ + " (2 entries).");

    bind(0, SDLK_k);
    // With an edit unsaved, the first round warns for third and the second opens it. If the other
    // file of the same drop counted too, it would claim the warning for itself, and the second
    // round would not open third.
    for (int twice = 0; twice < 2; ++twice) {
        send(drop_begin());
        send(dropped_file(third));
        send(dropped_file(other_));
    }
    EXPECT_EQ(editor().cfg_path, third);
}

TEST_F(Edits, DroppedFileIsOpenedAndSavedTo)
{
    drop(other_);
    ASSERT_EQ(editor().cfg_path, other_);
    bind(0, SDLK_a);
    send(key(SDLK_s, KMOD_LCTRL));
    // written by hand, the file is kept as it was
    EXPECT_EQ(editor().status_msg, "Saved 2 entries to " + other_ + "; the old file is kept as " + other_ + ".bak");
    EXPECT_NE(read_file(other_).find("DUCK"), std::string::npos);
    // Save follows the path of the opened file, so the keymap the editor started with keeps its
    // bytes.
    EXPECT_EQ(read_file(path_), kFile);
}

}  // namespace
