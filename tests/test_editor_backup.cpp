// The editor never saves over bytes it did not take in without keeping
// them: after a load that dropped part of the file (the status bar says
// so), over a file changed on disk since (the first Save only says so), and
// over a file holding actions the rows lack (after Reset Defaults), a Save
// first keeps the file as it is on the disk as a numbered backup
// (NAME.bak, NAME.bak.1, ...; none is ever replaced) and names it. Where no
// backup can be made the first Save says so and the second writes. A clean
// load and a save of the editor's own output change nothing.
#include "editor/editor_harness.h"
#include "font_8x8.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace {

using namespace editor_test;
using test_support::StderrCapture;

// Starts the editor on `path` as main does once the window is up.
void start_on(const std::string& path)
{
    reset_editor(path.c_str());
    StderrCapture quiet;
    open_rows();
}

// Rebinds row 0 to F5 with a click and a key press, as the user would.
void rebind_first_row()
{
    handle_event(click({100, LIST_Y + ROW_H / 2}));
    handle_event(key(SDLK_F5));
    ASSERT_TRUE(editor_dirty());
}

void save()
{
    StderrCapture quiet;
    action_save();
}

// A file whose load drops something, the status it must give, and a line of
// the user's that the rows do not hold. `make` writes the file at a path.
struct UncleanFile {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string status;
    std::string lost_line;
};

// Writes a file of `bytes` at the path it is given.
std::function<void(const std::string&)> file_of(const std::string& bytes)
{
    return [bytes](const std::string& path) { write_file(path, bytes); };
}

// Past the reader's size limit, where the last line is never read. Up to
// the limit the file is a hole, zeros that take no room on disk: one line
// that is still being read when the reader stops, so it is not parsed.
void beyond_the_size_limit(const std::string& path)
{
    write_file(path, "JUMP SPACE key=0x8000\n");
    std::filesystem::resize_file(path, HX_KEYMAP_MAX_FILE + 1);
    std::ofstream(path, std::ios::binary | std::ios::app) << "\nLATE l key=0x1\n";
}

std::vector<UncleanFile> unclean_files()
{
    return {
        {"SkippedLine", file_of("JUMP SPACE key=0x8000\nJUMP SPACEBAR\nFIRE LCTRL\n"),
         "Line 2: unknown key 'SPACEBAR'. 1 line skipped. Save keeps it as .bak.", "JUMP SPACEBAR\n"},
        {"NothingReadable", file_of("JUMP SPACEBAR\nFIRE CTRL key=0x4000\n"),
         "Line 1: unknown key 'SPACEBAR'. 2 lines skipped. Defaults shown; Save keeps it as .bak.",
         "FIRE CTRL key=0x4000\n"},
        {"ReadInPart", beyond_the_size_limit, "File read in part: 1 entry. Save keeps it as .bak.", "LATE l key=0x1\n"},
    };
}

class EditorUncleanLoad : public ::testing::TestWithParam<UncleanFile> {};

TEST_P(EditorUncleanLoad, SaysSoAndTheFirstSaveKeepsTheOldFile)
{
    const UncleanFile& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    const std::string backup = path + ".bak";
    c.make(path);
    const std::string bytes = read_file(path);
    write_file(backup, "an older backup\n");

    start_on(path);
    EXPECT_EQ(editor().status_msg, c.status);
    ASSERT_NO_FATAL_FAILURE(rebind_first_row());
    save();

    // NAME.bak is taken: the backup goes to the next free name
    EXPECT_EQ(editor().status_msg, "Saved " + std::to_string(editor().rows.size()) + " entries to " + path +
                                       "; the old file is kept as " + backup + ".1");
    EXPECT_EQ(read_file(backup), "an older backup\n");
    const std::string kept = read_file(backup + ".1");
    EXPECT_TRUE(kept == bytes) << "the backup is not the old file";
    EXPECT_NE(kept.find("\n" + c.lost_line), std::string::npos);
    EXPECT_EQ(read_file(path).find(c.lost_line), std::string::npos);

    // the file now holds the editor's own output: later saves make no backup
    ASSERT_NO_FATAL_FAILURE(rebind_first_row());
    save();
    EXPECT_EQ(editor().status_msg, "Saved " + std::to_string(editor().rows.size()) + " entries to " + path);
    EXPECT_TRUE(read_file(backup + ".1") == bytes);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"keymap.cfg", "keymap.cfg.bak", "keymap.cfg.bak.1"}));

    // Reload of the saved file is clean and says the usual
    action_reload();
    EXPECT_EQ(editor().status_msg,
              "Reloaded from " + path + " (" + std::to_string(editor().rows.size()) + " entries).");
}

INSTANTIATE_TEST_SUITE_P(Files, EditorUncleanLoad, ::testing::ValuesIn(unclean_files()),
                         [](const ::testing::TestParamInfo<UncleanFile>& info) { return info.param.name; });

// A clean load keeps the usual texts. A file as the editor writes it, whose
// keys alone are rebound, needs no backup; one written by hand loses its
// comments and blank lines, so its first Save keeps it.
TEST(EditorCleanLoad, KeepsTheUsualTextsAndABackupOnlyOfWhatSaveDrops)
{
    const KeyMapEntry entries[] = {{"JUMP", SDLK_SPACE, 0x8000, 0}, {"FIRE", SDLK_LCTRL, 0, 0}};
    for (const bool by_hand : {false, true}) {
        SCOPED_TRACE(by_hand ? "by hand" : "by the editor");
        TempDir dir;
        const std::string path = dir.file("keymap.cfg");
        if (by_hand) {
            write_file(path, "# mine\nJUMP SPACE key=0x8000\n\nFIRE LCTRL\n");
        } else {
            StderrCapture quiet;
            ASSERT_TRUE(hx_keymap_save(path.c_str(), entries, 2));
        }
        start_on(path);
        EXPECT_EQ(editor().status_msg, "Click a row to rebind its key.");
        ASSERT_NO_FATAL_FAILURE(rebind_first_row());
        save();
        if (by_hand) {
            EXPECT_EQ(editor().status_msg, "Saved 2 entries to " + path + "; the old file is kept as " + path + ".bak");
            EXPECT_EQ(dir.names(), (std::set<std::string>{"keymap.cfg", "keymap.cfg.bak"}));
        } else {
            EXPECT_EQ(editor().status_msg, "Saved 2 entries to " + path);
            EXPECT_EQ(dir.names(), std::set<std::string>{"keymap.cfg"});
        }
        // the file is the editor's own now: later saves keep nothing
        ASSERT_NO_FATAL_FAILURE(rebind_first_row());
        save();
        EXPECT_EQ(editor().status_msg, "Saved 2 entries to " + path);
    }
}

TEST(EditorCleanLoad, MissingFileNeedsNoBackup)
{
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    start_on(path);
    // a long path gives way in its middle to the words
    const std::string said = " not found: showing the built-in defaults; Save creates it.";
    const std::string& status = editor().status_msg;
    if (path.size() + said.size() <= STATUS_CELLS) {
        EXPECT_EQ(status, path + said);
    }
    EXPECT_EQ(status.rfind(path.substr(0, 8), 0), 0u) << status;
    ASSERT_GE(status.size(), said.size());
    EXPECT_EQ(status.substr(status.size() - said.size()), said);
    EXPECT_LE(status.size(), STATUS_CELLS);
    EXPECT_EQ(editor().status_kind, StatusKind::WARNING);
    save();
    EXPECT_EQ(editor().status_msg, "Saved 46 entries to " + path);
    EXPECT_EQ(dir.names(), std::set<std::string>{"keymap.cfg"});
}

// A lossy file in a directory that takes no new files (the user may write
// the file, not the directory): no backup can be made. The first Save
// writes nothing and says so; the second writes without one, as the user
// chose.
TEST(EditorUncleanLoad, NoBackupPossibleFirstSaveSaysSoSecondWrites)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX permission bits and a forked child giving up root, which Windows does not have";
#else
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    write_file(path, "JUMP SPACEBAR\n");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    const test_support::ChildResult r = test_support::run_unprivileged([&]() -> std::string {
        start_on(path);
        rebind_first_row();
        std::string out;
        for (int press = 0; press < 2; ++press) {
            StderrCapture capture;
            action_save();
            out += editor().status_msg + "|" + capture.text() + "|" + read_file(path) + "|";
        }
        return out;
    });
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    if (!r.not_run.empty()) GTEST_SKIP() << r.not_run;
    ASSERT_TRUE(r.ok) << r.how;
    EXPECT_EQ(r.payload, "Cannot keep the old file as a backup (see stderr). Save again to write without one.|"
                         "hx_keymap_save: cannot keep a backup of '" +
                             path + "': " + std::strerror(EACCES) + "\n|JUMP SPACEBAR\n|" + "Saved 46 entries to " +
                             path + "||" + read_file(path) + "|");
    EXPECT_NE(read_file(path).find("LEFT       F5"), std::string::npos);
    EXPECT_EQ(dir.names(), std::set<std::string>{"keymap.cfg"});
#endif
}

// The status text of a load that skipped lines, as drawn in the window.
TEST(EditorUncleanLoad, StatusBarShowsTheSkippedLines)
{
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    write_file(path, "JUMP SPACE\nJUMP SPACEBAR\n");
    start_on(path);
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, WIN_W, WIN_H, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(surface, nullptr) << SDL_GetError();
    SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
    ASSERT_NE(renderer, nullptr) << SDL_GetError();
    render(renderer, -1, -1);

    const std::string text = "Line 2: unknown key 'SPACEBAR'. 1 line skipped. Save keeps it as .bak.";
    int wrong = 0;
    for (int y = 604; y < 620; ++y) {
        const auto* row =
            reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch);
        for (int x = 0; x < WIN_W; ++x) {
            const int i = (x - 16) / CHAR_W;
            const bool in_text = x >= 16 && i < static_cast<int>(text.size()) && y >= 608 && y < 616;
            const bool on = in_text && (kFont8x8[text[i] - 0x20][y - 608] & (0x80 >> ((x - 16) % CHAR_W)));
            // a warning, with its marker left of the text
            const bool in_mark = x >= STATUS_MARK_X && x < STATUS_MARK_X + CHAR_W && y >= 608 && y < 616;
            const bool mark = in_mark && (kWarningMarkBits[y - 608] & (0x80 >> (x - STATUS_MARK_X)));
            if ((row[x] & 0xFFFFFF) != (on || mark ? WARNING_COLOR : 0x202632u)) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
}

const std::string kChangedText =
    "The file changed on disk. Reload to take its new keys, or Save again to overwrite it (backup kept).";

// Another program (the runtime, a text editor) appends a line after the
// load: the first Save writes nothing and says so, the second keeps the
// changed file as .bak and writes the rows; later saves are as usual.
TEST(EditorChangedOnDisk, FirstSaveSaysSoSecondKeepsTheChangedFile)
{
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    const std::string backup = path + ".bak";
    write_file(path, "JUMP SPACE key=0x8000\nFIRE LCTRL\n");
    start_on(path);
    ASSERT_NO_FATAL_FAILURE(rebind_first_row());
    const std::string changed = "JUMP SPACE key=0x8000\nFIRE LCTRL\nDUCK d\n";
    write_file(path, changed);

    save();
    EXPECT_EQ(editor().status_msg, kChangedText);
    EXPECT_TRUE(editor_dirty());
    EXPECT_EQ(read_file(path), changed);
    EXPECT_EQ(dir.names(), std::set<std::string>{"keymap.cfg"});

    save();
    EXPECT_EQ(editor().status_msg, "Saved 2 entries to " + path + "; the old file is kept as " + backup);
    EXPECT_FALSE(editor_dirty());
    EXPECT_EQ(read_file(backup), changed);
    EXPECT_EQ(read_file(path).find("DUCK"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(rebind_first_row());
    save();
    EXPECT_EQ(editor().status_msg, "Saved 2 entries to " + path);
    EXPECT_EQ(read_file(backup), changed);
}

// Another program writes `changed` into the file: the first Save only says
// so, the second writes.
void outside_change_then_save_twice(const std::string& path, const std::string& changed)
{
    write_file(path, changed);
    save();
    EXPECT_EQ(editor().status_msg, kChangedText);
    save();
}

std::string kept_status(size_t entries, const std::string& path, const std::string& backup)
{
    return "Saved " + std::to_string(entries) + " entries to " + path + "; the old file is kept as " + backup;
}

// A lossy load, then another program adds a line to the file: the first
// Save only says so, the second keeps the file as it now is on the disk,
// the other program's line and the lines the load could not read both.
TEST(EditorChangedOnDisk, LossyLoadThenOutsideChangeKeepsBothInTheBackup)
{
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    const std::string lossy = "JUMP SPACE key=0x8000\nJUMP SPACEBAR\n";
    write_file(path, lossy);
    start_on(path);
    ASSERT_NO_FATAL_FAILURE(rebind_first_row());
    const std::string changed = lossy + "teammate_bind F1 key=0x4\n";
    outside_change_then_save_twice(path, changed);
    EXPECT_EQ(editor().status_msg, kept_status(1, path, path + ".bak"));
    EXPECT_EQ(read_file(path + ".bak"), changed);
}

// A lossy load, Save (NAME.bak keeps the unreadable lines), another
// program's change, Save, Save: the second backup takes NAME.bak.1, and
// NAME.bak still holds the lines no load could read.
TEST(EditorChangedOnDisk, LaterBackupNeverReplacesAnEarlierOne)
{
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    const std::string lossy = "JUMP SPACE key=0x8000\nJUMP SPACEBAR\n";
    write_file(path, lossy);
    start_on(path);
    ASSERT_NO_FATAL_FAILURE(rebind_first_row());
    save();
    EXPECT_EQ(editor().status_msg, kept_status(1, path, path + ".bak"));
    const std::string changed = read_file(path) + "DUCK d\n";
    ASSERT_NO_FATAL_FAILURE(rebind_first_row());
    outside_change_then_save_twice(path, changed);
    EXPECT_EQ(editor().status_msg, kept_status(1, path, path + ".bak.1"));
    EXPECT_EQ(read_file(path + ".bak"), lossy);
    EXPECT_EQ(read_file(path + ".bak.1"), changed);
}

// Reset Defaults, then Save over a file whose actions the defaults lack:
// the file is kept as a backup, which the status names. A Save that drops
// no action of the file makes none.
TEST(EditorResetDefaults, SaveOverAFileWithOtherActionsKeepsIt)
{
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    const std::string mine = "TEAM_CALL F1 key=0x4\nLEFT LEFT key=0x200\n";
    write_file(path, mine);
    start_on(path);
    action_reset();
    save();
    EXPECT_EQ(editor().status_msg, "Saved 46 entries to " + path + "; the old file is kept as " + path + ".bak");
    EXPECT_EQ(read_file(path + ".bak"), mine);
    action_reset();
    save();
    EXPECT_EQ(editor().status_msg, "Saved 46 entries to " + path);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"keymap.cfg", "keymap.cfg.bak"}));
}

// A link standing at NAME.bak, to a file of the user's elsewhere, is left
// as it is: the backup takes the next free name, and the file the link
// leads to stays as it was.
TEST(EditorUncleanLoad, LinkAtTheBackupsNameIsLeftAlone)
{
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
    TempDir dir;
    TempDir elsewhere;
    const std::string path = dir.file("keymap.cfg");
    const std::string notes = elsewhere.file("notes.txt");
    write_file(notes, "my notes\n");
    write_file(path, "JUMP SPACEBAR\n");
    ASSERT_EQ(symlink(notes.c_str(), (path + ".bak").c_str()), 0);
    start_on(path);
    ASSERT_NO_FATAL_FAILURE(rebind_first_row());
    save();
    EXPECT_EQ(editor().status_msg, "Saved 46 entries to " + path + "; the old file is kept as " + path + ".bak.1");
    EXPECT_EQ(read_file(notes), "my notes\n");
    EXPECT_TRUE(std::filesystem::is_symlink(path + ".bak"));
    EXPECT_EQ(read_file(path + ".bak.1"), "JUMP SPACEBAR\n");
#endif
}

// An empty --keymap= means the default path, whatever came before it on the
// command line: the load says it looked for that name, and Save writes it.
TEST(EditorCommandLine, EmptyKeymapSavesWhereItLoads)
{
    TempDir dir;
    std::string program = "editor", given = "--keymap=" + dir.file("other.cfg"), empty = "--keymap=";
    char* argv[] = {program.data(), given.data(), empty.data()};
    reset_editor("unset");
    ASSERT_TRUE(read_command_line(3, argv));
    EXPECT_EQ(file_path(), "halcyra_keymap.cfg");
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::string said;
    {
        StderrCapture err;
        open_rows();
        said = err.text();
    }
    EXPECT_EQ(said, "hx_keymap: no 'halcyra_keymap.cfg' present, using built-in defaults (46 entries)\n");
    save();
    std::filesystem::current_path(old);
    EXPECT_EQ(editor().status_msg, "Saved 46 entries to halcyra_keymap.cfg");
    EXPECT_EQ(dir.names(), std::set<std::string>{"halcyra_keymap.cfg"});
}

}  // namespace
