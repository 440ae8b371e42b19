// The editor when its file lets it down: Save on a full disk, into a
// directory it may not write, onto a directory, through a symbolic link;
// a file it may not read at start-up and on Reload, through the editor's
// core (editor.h).
#include "faults_support.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <chrono>

#include "editor.h"
#include "editor/editor_harness.h"

namespace {

using namespace faults;

// Three entries; the editor shows them as rows 0 to 2.
const std::string kUserFile = "JUMP SPACE key=0x8000\nFIRE LCTRL key=0x4000\nMAP m spec=0x10\n";

constexpr int REBOUND_ROW = 1;

// An entry with its own copy of the name, which outlives the store's.
struct Entry {
    std::string action;
    SDL_Keycode sdl_key;
    uint16_t key_val;
    uint16_t spec_off;
};

std::vector<Entry> builtin_defaults()
{
    StderrCapture quiet;
    hx_keymap_load_defaults();
    size_t count = 0;
    const KeyMapEntry* e = hx_keymap_entries(&count);
    std::vector<Entry> entries;
    for (size_t i = 0; i < count; ++i) entries.push_back({e[i].action, e[i].sdl_key, e[i].key_val, e[i].spec_off});
    return entries;
}

// Whether the rows are exactly `entries`, none of them marked modified.
::testing::AssertionResult rows_are(const std::vector<Entry>& entries)
{
    if (editor().rows.size() != entries.size()) {
        return ::testing::AssertionFailure() << editor().rows.size() << " rows, want " << entries.size();
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const EditableRow& r = editor().rows[i];
        const Entry& e = entries[i];
        if (r.action != e.action || r.sdl_key != e.sdl_key || r.key_val != e.key_val || r.spec_off != e.spec_off ||
            r.modified) {
            return ::testing::AssertionFailure()
                   << "row " << i << " is " << r.action << " " << r.sdl_key << (r.modified ? " (modified)" : "")
                   << ", want " << e.action << " " << e.sdl_key;
        }
    }
    return ::testing::AssertionSuccess();
}

// Starts the editor on `path` as main does after the window is up, then
// rebinds one row with a click and a key press, as the user would.
void open_and_rebind(const std::string& path)
{
    Editor start;
    start.cfg_path = path;
    editor_restore(start);
    {
        StderrCapture quiet;
        open_rows();
    }
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = 100;
    e.button.y = LIST_Y + REBOUND_ROW * ROW_H + ROW_H / 2;
    handle_event(e);
    e = SDL_Event{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = SDLK_F5;
    handle_event(e);
    ASSERT_TRUE(editor_dirty());
    ASSERT_TRUE(editor().rows.at(REBOUND_ROW).modified);
}

// A failed save changes nothing but the status bar.
void expect_save_failed_and_edits_kept(const std::string& err, const std::string& path)
{
    // the system's reason, where there is one, in a line before the closing one
    const std::vector<std::string> lines = split_lines(err);
    ASSERT_GE(lines.size(), 1u) << err;
    ASSERT_LE(lines.size(), 2u) << err;
    // and on screen the closing line's text, which gives way in the middle
    // of its path where the status bar needs it, but keeps its end
    const std::string& status = editor().status_msg;
    EXPECT_EQ(editor().status_kind, StatusKind::FAILURE);
    EXPECT_EQ(status.rfind("SAVE FAILED - check stderr. ", 0), 0u) << status;
    EXPECT_LE(status.size(), STATUS_CELLS) << status;
    const std::string& last = lines.back();
    const std::string end = last.substr(last.size() - std::min<size_t>(last.size(), 20));
    EXPECT_EQ(status.substr(status.size() - std::min(status.size(), end.size())), end) << status;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("hx_keymap_save: ", 0), 0u) << line;
        EXPECT_NE(line.find("'" + path + "'"), std::string::npos) << line;
    }
    EXPECT_TRUE(editor_dirty());
    for (int i = 0; i < row_count(); ++i) EXPECT_EQ(editor().rows[i].modified, i == REBOUND_ROW) << "row " << i;
    EXPECT_EQ(editor().rows[REBOUND_ROW].sdl_key, SDLK_F5);
}

std::string action_save_capturing_stderr()
{
    StderrCapture capture;
    action_save();
    return capture.text();
}

TEST(EditorFaults, SaveOnFullDiskFailsKeepsTheEditsAndSucceedsOnceThereIsRoom)
{
    ScratchFs fs(16 * 1024);
    FAULTS_NEED(fs.unavailable());
    const std::string path = fs.file("keymap.cfg");
    write_file(path, kUserFile);
    ASSERT_NO_FATAL_FAILURE(open_and_rebind(path));
    fs.fill();

    const std::string err = action_save_capturing_stderr();

    expect_save_failed_and_edits_kept(err, path);
    EXPECT_NE(err.find(std::strerror(ENOSPC)), std::string::npos) << err;
    EXPECT_EQ(read_file(path), kUserFile);
    EXPECT_EQ(fs.names(), (std::set<std::string>{"filler", "keymap.cfg"}));

    // the hand-written file is kept, as a save that drops nothing but keys
    // would not: the status bar and stderr name the backup
    fs.remove_filler();
    EXPECT_EQ(action_save_capturing_stderr(), "hx_keymap_save: the old '" + path + "' is kept as '" + path + ".bak'\n");
    EXPECT_EQ(editor().status_msg, "Saved 3 entries to " + path + "; the old file is kept as " + path + ".bak");
    EXPECT_EQ(read_file(path + ".bak"), kUserFile);
    EXPECT_FALSE(editor_dirty());
    for (const EditableRow& row : editor().rows) EXPECT_FALSE(row.modified) << row.action;
    StderrCapture quiet;
    hx_keymap_load(path.c_str());
    EXPECT_EQ(hx_keymap_action_to_sdl("FIRE"), SDLK_F5);
}

// Paths whose save fails before anything is written. `prepare` makes the
// situation in a scratch directory and returns the config path.
struct RefusedPath {
    const char* name;
    std::function<std::string(const TempDir&)> prepare;
    bool unprivileged;
};

class EditorSaveRefused : public ::testing::TestWithParam<RefusedPath> {};

TEST_P(EditorSaveRefused, ShowsTheFailureAndKeepsTheEdits)
{
    const RefusedPath& c = GetParam();
    TempDir dir;
    const std::string path = c.prepare(dir);
    const std::map<std::string, std::string> before = tree_of(dir.path());
    // the editor starts with the file's rows when it can read it, and with
    // the defaults otherwise; either way one row gets rebound
    ASSERT_NO_FATAL_FAILURE(open_and_rebind(path));

    const auto save_and_check = [&] {
        const std::string err = action_save_capturing_stderr();
        expect_save_failed_and_edits_kept(err, path);
        return std::string();
    };
    if (c.unprivileged) {
        const ChildResult r = run_unprivileged(save_and_check);
        EXPECT_TRUE(r.ok) << r.how;
    } else {
        save_and_check();
    }

    EXPECT_EQ(tree_of(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Faults, EditorSaveRefused,
                         ::testing::Values(RefusedPath{"ConfigPathIsADirectory",
                                                       [](const TempDir& dir) {
                                                           const std::string path = dir.file("keymap.cfg");
                                                           mkdir(path.c_str(), 0755);
                                                           write_file(path + "/inside", "untouched\n");
                                                           return path;
                                                       },
                                                       false},
                                           // the directory is writable by everyone; only the file is not
                                           RefusedPath{"FileNotWritable",
                                                       [](const TempDir& dir) {
                                                           const std::string path = dir.file("keymap.cfg");
                                                           write_file(path, kUserFile);
                                                           chmod(path.c_str(), 0444);
                                                           chmod(dir.path().c_str(), 0777);
                                                           return path;
                                                       },
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

// kUserFile's entries as the library writes them: a file the editor saved.
std::string as_the_editor_writes_it()
{
    TempDir scratch;
    const std::string path = scratch.file("k.cfg");
    write_file(path, kUserFile);
    StderrCapture quiet;
    hx_keymap_load(path.c_str());
    size_t count = 0;
    const KeyMapEntry* e = hx_keymap_entries(&count);
    EXPECT_TRUE(hx_keymap_save(path.c_str(), e, count));
    return read_file(path);
}

// A file the editor wrote, with one key rebound: no backup.
TEST(EditorFaults, SaveThroughSymbolicLinkUpdatesTheTargetAndKeepsTheLink)
{
    TempDir dir;
    TempDir elsewhere;
    const std::string target = elsewhere.file("real.cfg");
    const std::string link = dir.file("keymap.cfg");
    write_file(target, as_the_editor_writes_it());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(open_and_rebind(link));

    EXPECT_EQ(action_save_capturing_stderr(), "");

    EXPECT_EQ(editor().status_msg, "Saved 3 entries to " + link);
    EXPECT_FALSE(editor_dirty());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), target);
    EXPECT_EQ(dir.names(), std::set<std::string>{"keymap.cfg"});
    EXPECT_EQ(elsewhere.names(), std::set<std::string>{"real.cfg"});
    StderrCapture quiet;
    hx_keymap_load(target.c_str());
    EXPECT_EQ(hx_keymap_action_to_sdl("FIRE"), SDLK_F5);
}

// Another program saves the file between the editor's load and its Save:
// the first Save writes nothing and says so, under the save's own lock; the
// second writes, keeping the other program's file as the backup.
TEST(EditorFaults, AnotherProgramsSaveSinceTheLoadIsNeverReplacedUnseen)
{
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    write_file(path, as_the_editor_writes_it());
    ASSERT_NO_FATAL_FAILURE(open_and_rebind(path));
    const KeyMapEntry theirs[] = {{"THEIRS", 't', 1, 0}};
    TempDir scratch;
    {
        StderrCapture quiet;
        ASSERT_TRUE(hx_keymap_save(scratch.file("theirs.cfg").c_str(), theirs, 1));
    }
    const std::string their_bytes = read_file(scratch.file("theirs.cfg"));
    write_file(path, their_bytes);

    EXPECT_EQ(action_save_capturing_stderr(), "hx_keymap_save: '" + path + "' changed on the disk\n");
    EXPECT_EQ(editor().status_msg, kChangedOnDiskText);
    EXPECT_TRUE(editor_dirty());
    EXPECT_EQ(read_file(path), their_bytes);
    EXPECT_EQ(dir.names(), std::set<std::string>{"keymap.cfg"});

    EXPECT_EQ(action_save_capturing_stderr(), "hx_keymap_save: the old '" + path + "' is kept as '" + path + ".bak'\n");
    EXPECT_EQ(editor().status_msg, "Saved 3 entries to " + path + "; the old file is kept as " + path + ".bak");
    EXPECT_FALSE(editor_dirty());
    EXPECT_EQ(read_file(path + ".bak"), their_bytes);
    StderrCapture quiet;
    hx_keymap_load(path.c_str());
    EXPECT_EQ(hx_keymap_action_to_sdl("FIRE"), SDLK_F5);
}

// Another program's save holds the lock: Save waits for it once, about a
// second (not once for a check and once for the save), then fails with the
// edits kept and the lock named.
TEST(EditorFaults, SaveUnderAnotherProgramsLockWaitsOnce)
{
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    write_file(path, as_the_editor_writes_it());
    ASSERT_NO_FATAL_FAILURE(open_and_rebind(path));
    const int held = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const auto t = std::chrono::steady_clock::now();
    const std::string err = action_save_capturing_stderr();
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    close(held);
    EXPECT_LT(waited, 1800) << "Save waited more than once";
    EXPECT_EQ(err, "hx_keymap_save: cannot write '" + path + "': '" + path + ".lock' is held by another program\n");
    expect_save_failed_and_edits_kept(err, path);
    EXPECT_EQ(read_file(path), as_the_editor_writes_it());
}

// A load that outlasted another program's lock is said in the status bar;
// the file read as it was is what the next Save compares with, so a Save of
// a key rebound then keeps no backup.
TEST(EditorFaults, LoadHeldByAnotherProgramsLockIsSaidInTheStatusBar)
{
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    write_file(path, as_the_editor_writes_it());
    const int held = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    editor_test::reset_editor(path.c_str());
    {
        StderrCapture quiet;
        EXPECT_FALSE(load_rows());
    }
    close(held);
    EXPECT_EQ(editor().status_msg, "Another program kept the file locked over a second; it was read as it was.");
    EXPECT_EQ(row_count(), 3);
    editor_test::change_editor([](Editor& e) {
        e.rows[REBOUND_ROW].sdl_key = SDLK_F5;
        e.rows[REBOUND_ROW].modified = true;
    });
    EXPECT_EQ(action_save_capturing_stderr(), "");
    EXPECT_EQ(editor().status_msg, "Saved 3 entries to " + path);
    EXPECT_EQ(dir.names(), std::set<std::string>{"keymap.cfg"});
}

// A file read in part (past the size a load reads): the first Save does not
// call it changed on disk; it writes, keeping the whole file as the backup.
TEST(EditorFaults, FileReadInPartIsNotCalledChangedOnDisk)
{
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    std::string bytes = kUserFile;
    while (bytes.size() <= HX_KEYMAP_MAX_FILE) bytes += "# padding padding padding padding padding padding\n";
    bytes += "LATE l\n";
    write_file(path, bytes);
    ASSERT_NO_FATAL_FAILURE(open_and_rebind(path));
    EXPECT_EQ(action_save_capturing_stderr(), "hx_keymap_save: the old '" + path + "' is kept as '" + path + ".bak'\n");
    EXPECT_EQ(editor().status_msg, "Saved 3 entries to " + path + "; the old file is kept as " + path + ".bak");
    EXPECT_TRUE(read_file(path + ".bak") == bytes);
    EXPECT_FALSE(editor_dirty());
}

// A file-size limit (ulimit -f) smaller than the new file: Save fails with
// the reason and the edits stay, the editor is not killed by SIGXFSZ. The
// child runs with SIGXFSZ as the editor inherits it from a shell.
TEST(EditorFaults, FileSizeLimitFailsTheSaveAndKeepsTheEdits)
{
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    write_file(path, as_the_editor_writes_it());
    ASSERT_NO_FATAL_FAILURE(open_and_rebind(path));
    editor_test::change_editor([](Editor& e) {
        for (int i = 0; i < 200; ++i) e.rows.push_back(e.rows.back());
    });
    const ChildResult r = test_support::run_in_child([&]() -> std::string {
        signal(SIGXFSZ, SIG_DFL);
        const rlimit lim{1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
        const std::string err = action_save_capturing_stderr();
        return editor().status_msg + "|" + err;
    });
    ASSERT_TRUE(r.ok) << r.how << " (the editor's Save was killed by the file-size limit)";
    EXPECT_EQ(r.payload.substr(0, r.payload.find('|')),
              "SAVE FAILED - check stderr. cannot write '" + path + "': " + std::strerror(EFBIG));
    EXPECT_NE(r.payload.find(std::strerror(EFBIG)), std::string::npos) << r.payload;
    EXPECT_EQ(read_file(path), as_the_editor_writes_it());
}

// A keymap that exists but that the user may not read.
std::string unreadable_file(const TempDir& dir)
{
    const std::string path = dir.file("keymap.cfg");
    write_file(path, kUserFile);
    chmod(path.c_str(), 0);
    chmod(dir.path().c_str(), 0755);
    return path;
}

TEST(EditorFaults, ReloadOfUnreadableFileShowsTheDefaults)
{
    TempDir dir;
    const std::string path = dir.file("keymap.cfg");
    write_file(path, kUserFile);
    ASSERT_NO_FATAL_FAILURE(open_and_rebind(path));
    ASSERT_EQ(editor().rows.size(), 3u);
    unreadable_file(dir);
    const std::vector<Entry> defaults = builtin_defaults();

    const ChildResult r = run_unprivileged([&] {
        StderrCapture capture;
        action_reload();  // the rebound row's edit: only a warning
        action_reload();
        EXPECT_EQ(capture.text(), "hx_keymap: cannot open '" + path +
                                      "': Permission denied\n"
                                      "hx_keymap: '" +
                                      path + "' not found, using built-in defaults (46 entries)\n");
        EXPECT_EQ(editor().status_msg, "Cannot read the file; showing the defaults. Save keeps the old file as .bak.");
        EXPECT_TRUE(rows_are(defaults));
        EXPECT_FALSE(editor_dirty());
        EXPECT_EQ(editor().selected_row, -1);
        return std::string();
    });
    EXPECT_TRUE(r.ok) << r.how;
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(read_file(path), kUserFile);
}

// The real main, with SDL's dummy video driver and software rendering, in a child that may not
// read the file. Once the load has reported, SIGTERM stands for closing the
// window; after main has returned the child looks at the rows it showed.
TEST(EditorFaults, UnreadableFileAtStartUpShowsTheDefaults)
{
    TempDir dir;
    const std::string path = unreadable_file(dir);
    const std::vector<Entry> defaults = builtin_defaults();
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);

    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(err_pipe[0]);
        const std::string trouble = become_unprivileged();
        if (!trouble.empty()) {
            std::fprintf(stderr, "%s\n", trouble.c_str());
            _exit(2);
        }
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        // the dummy driver has no accelerated renderer to offer
        setenv("SDL_RENDER_DRIVER", "software", 1);
        std::string keymap_arg = "--keymap=" + path;
        char* argv[] = {const_cast<char*>("halcyra_keymap_editor"), keymap_arg.data(), nullptr};
        const int saved_err = dup(2);
        dup2(err_pipe[1], 2);
        editor_restore(Editor{});
        const int status = editor_main(2, argv);
        dup2(saved_err, 2);
        close(err_pipe[1]);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(rows_are(defaults));
        EXPECT_FALSE(editor_dirty());
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    close(err_pipe[1]);

    // A child that fails before the load closes the pipe, ending the wait.
    const auto loaded = [](const std::string& text) {
        const size_t at = text.find("hx_keymap: ");
        return at != std::string::npos && text.find('\n', at) != std::string::npos;
    };
    std::string err;
    char buf[256];
    ssize_t n = 0;
    while (!loaded(err) && (n = read(err_pipe[0], buf, sizeof buf)) > 0) err.append(buf, n);
    kill(pid, SIGTERM);
    while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) err.append(buf, n);
    close(err_pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    EXPECT_EQ(err, "hx_keymap: cannot open '" + path +
                       "': Permission denied\n"
                       "hx_keymap: '" +
                       path + "' not found, using built-in defaults (46 entries)\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
