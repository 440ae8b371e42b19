// Saving, beyond the bytes: entries the reader could not read back are
// refused, symbolic-link loops and long names, a save killed at any
// instant, the ways that write into the file itself, the backup copy, the
// file changed on disk since the load, null arguments, paths that hold
// control characters, and failures that would throw.
#include "support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <thread>

using namespace keymap_test;

namespace {

const std::string kOld = "OLD o\n";

struct BadEntry {
    const char* name;
    KeyMapEntry entry;
    const char* reason;
};

const std::string kTooLong(HX_KEYMAP_MAX_ACTION + 1, 'N');

std::vector<BadEntry> bad_entries()
{
    return {
        {"EmptyName", {"", 'a', 0, 0}, "its action name is empty"},
        {"Space", {"TWO WORDS", 'a', 0, 0}, "its action name holds a space, tab, '#' or control character"},
        {"Tab", {"TWO\tWORDS", 'a', 0, 0}, "its action name holds a space, tab, '#' or control character"},
        {"Hash", {"NO#TE", 'a', 0, 0}, "its action name holds a space, tab, '#' or control character"},
        {"LineFeed", {"NL\nX", 'a', 0, 0}, "its action name holds a space, tab, '#' or control character"},
        {"Escape", {"ESC\x1B", 'a', 0, 0}, "its action name holds a space, tab, '#' or control character"},
        {"Delete", {"DEL\x7F", 'a', 0, 0}, "its action name holds a space, tab, '#' or control character"},
        {"TooLong", {kTooLong.c_str(), 'a', 0, 0}, "its action name is longer than 4096 characters"},
        {"NoKey", {"A", 0, 0, 0}, "its key (SDL keycode 0) has no name in the file format"},
        {"UpperCaseLetter", {"A", 'A', 0, 0}, "its key (SDL keycode 65) has no name in the file format"},
        {"UnnamedKey", {"A", SDLK_F13, 0, 0}, "its key (SDL keycode 1073741928) has no name in the file format"},
    };
}

class KeymapWriterBadEntry : public ::testing::TestWithParam<BadEntry> {};

// The bad entry stands third, after two good ones: nothing is written.
TEST_P(KeymapWriterBadEntry, RefusesTheWholeSaveNamingTheEntry)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    write_file(path, kOld);
    const KeyMapEntry entries[] = {{"A", 'a', 0, 0}, {nullptr, 'b', 0, 0}, GetParam().entry, {"Z", 'z', 0, 0}};
    StderrCapture cap;
    EXPECT_FALSE(hx_keymap_save(path.c_str(), entries, 4));
    EXPECT_EQ(cap.text(), "hx_keymap_save: cannot save entry 2 to '" + path + "': " + GetParam().reason + "\n");
    EXPECT_EQ(read_file(path), kOld);
    EXPECT_EQ(dir.names(), std::set<std::string>{"k.cfg"});
}

INSTANTIATE_TEST_SUITE_P(Entries, KeymapWriterBadEntry, ::testing::ValuesIn(bad_entries()),
                         [](const ::testing::TestParamInfo<BadEntry>& info) { return info.param.name; });

TEST(KeymapWriterPaths, SymbolicLinkLoopFailsAndTouchesNothing)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX symbolic links, which Windows does not have";
#else
    TempDir dir;
    ASSERT_EQ(symlink("b.cfg", dir.file("a.cfg").c_str()), 0);
    ASSERT_EQ(symlink("a.cfg", dir.file("b.cfg").c_str()), 0);
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    StderrCapture cap;
    EXPECT_FALSE(hx_keymap_save(dir.file("a.cfg").c_str(), one, 1));
    EXPECT_EQ(cap.text(), "hx_keymap_save: cannot resolve '" + dir.file("a.cfg") + "': " + std::strerror(ELOOP) + "\n");
    struct stat st;
    ASSERT_EQ(lstat(dir.file("a.cfg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"a.cfg", "b.cfg"}));
#endif
}

TEST(KeymapWriterPaths, ChainLongerThanTheSystemResolvesFails)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX symbolic links, which Windows does not have";
#else
    TempDir dir;
    write_file(dir.file("real.cfg"), kOld);
    std::string next = "real.cfg";
    for (int i = 0; i < 45; ++i) {
        const std::string name = "l" + std::to_string(i);
        ASSERT_EQ(symlink(next.c_str(), dir.file(name).c_str()), 0);
        next = name;
    }
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    StderrCapture cap;
    EXPECT_FALSE(hx_keymap_save(dir.file(next).c_str(), one, 1));
    EXPECT_NE(cap.text().find("cannot resolve"), std::string::npos) << cap.text();
    EXPECT_EQ(read_file(dir.file("real.cfg")), kOld);
    EXPECT_EQ(dir.names().size(), 46u);
#endif
}

// The longest name the directory takes: the file saves, and a new one is
// created, whatever the temporary file is called.
TEST(KeymapWriterPaths, NameAtTheSystemsLimitSaves)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs pathconf to learn the longest name, which Windows does not have";
#else
    TempDir dir;
    const long max = pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(max, 10);
    const std::string name(static_cast<size_t>(max), 'k');
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    for (const bool exists : {false, true}) {
        if (exists) write_file(dir.file(name), kOld);
        StderrCapture cap;
        EXPECT_TRUE(hx_keymap_save(dir.file(name).c_str(), one, 1)) << cap.text();
        EXPECT_EQ(load(dir.file(name)).entries, (std::vector<Entry>{{"A", 'a', 1, 0}}));
        EXPECT_EQ(dir.names(), std::set<std::string>{name});
    }
#endif
}

// A keymap in directories nested beyond 260 characters, Windows' old limit
// for a path: it saves there, over itself, loads back and backs up as
// anywhere else. The path mixes separators, as a caller's may.
TEST(KeymapWriterPaths, PathPastTheOldWindowsLimitSavesLoadsAndBacksUp)
{
    TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < 300) deep += "/" + std::string(60, 'd');
    std::filesystem::create_directories(deep);
    const std::string path = deep + "/k.cfg";
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    const KeyMapEntry two[] = {{"B", 'b', 2, 0}};
    StderrCapture cap;
    EXPECT_TRUE(hx_keymap_save(path.c_str(), one, 1));
    EXPECT_TRUE(hx_keymap_save(path.c_str(), two, 1));
    EXPECT_TRUE(hx_keymap_backup(path.c_str(), (path + ".bak").c_str()));
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(load(path).entries, (std::vector<Entry>{{"B", 'b', 2, 0}}));
    EXPECT_EQ(load(path + ".bak").entries, (std::vector<Entry>{{"B", 'b', 2, 0}}));
    // Removed one by one from the deepest up: MinGW's std::filesystem cannot
    // list a directory this deep, so TempDir would leave it behind.
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".bak");
    for (std::string d = deep; d != dir.path(); d.erase(d.rfind('/'))) std::filesystem::remove(d);
}

// Children save again and again and are killed at random instants: the file
// always holds the old or the new keymap whole, and nothing else is left in
// the directory but, in the instant between naming the new file and renaming
// it, a file whose name says what it is, which the next save removes.
TEST(KeymapWriterPaths, SaveKilledAtAnyInstantLeavesTheOldOrTheNewFile)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs forked children killed with SIGKILL, which Windows does not have";
#else
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    const KeyMapEntry old_entries[] = {{"OLD", 'o', 1, 0}};
    ASSERT_TRUE(hx_keymap_save(path.c_str(), old_entries, 1));
    const std::string old_bytes = read_file(path);
    std::deque<std::string> names;
    std::vector<KeyMapEntry> entries;
    for (int i = 0; i < 3000; ++i) {
        names.push_back("NEW_" + std::to_string(i));
        entries.push_back({names.back().c_str(), 'n', 2, 0});
    }
    TempDir elsewhere;
    ASSERT_TRUE(hx_keymap_save(elsewhere.file("new.cfg").c_str(), entries.data(), entries.size()));
    const std::string new_bytes = read_file(elsewhere.file("new.cfg"));
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) hx_keymap_save(path.c_str(), entries.data(), entries.size());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        for (const std::string& name : dir.names()) {
            if (name != "k.cfg") {
                EXPECT_EQ(name.rfind(".hx_keymap_save-", 0), 0u) << name;
            }
        }
        const std::string now = read_file(path);
        ASSERT_TRUE(now == old_bytes || now == new_bytes) << "round " << round << ": " << now.size() << " bytes";
    }
    // what the killed saves left, the next save removes
    ASSERT_TRUE(hx_keymap_save(path.c_str(), old_entries, 1));
    EXPECT_EQ(dir.names(), std::set<std::string>{"k.cfg"});
#endif
}

// Hard links would keep the old contents if a new file took the name: the
// bytes go into the file itself, and every link sees them.
TEST(KeymapWriterInPlace, HardLinkedFileIsWrittenInPlace)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    write_file(path, kOld);
    std::error_code linked;
    std::filesystem::create_hard_link(path, dir.file("other.cfg"), linked);
    ASSERT_FALSE(linked) << linked.message();
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    StderrCapture cap;
    ASSERT_TRUE(hx_keymap_save(path.c_str(), one, 1)) << cap.text();
    EXPECT_EQ(load(dir.file("other.cfg")).entries, (std::vector<Entry>{{"A", 'a', 1, 0}}));
    EXPECT_EQ(read_file(path), read_file(dir.file("other.cfg")));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"k.cfg", "other.cfg"}));
}

// A file of root's that everyone may write, in a directory everyone may
// write: a new file of the saver's would change its owner, so the bytes go
// into the file itself.
TEST(KeymapWriterInPlace, FileWhoseOwnerCannotBeKeptIsWrittenInPlace)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX owners and a forked child giving up root, which Windows does not have";
#else
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    write_file(path, kOld);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const ChildResult r = run_unprivileged([&]() -> std::string {
        const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
        StderrCapture cap;
        return hx_keymap_save(path.c_str(), one, 1) ? "saved" : cap.text();
    });
    ASSERT_TRUE(r.ok) << r.how;
    EXPECT_EQ(r.payload, "saved");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(load(path).entries, (std::vector<Entry>{{"A", 'a', 1, 0}}));
    EXPECT_EQ(dir.names(), std::set<std::string>{"k.cfg"});
#endif
}

TEST(KeymapBackup, CopiesTheFileReplacingAnOlderCopy)
{
    TempDir dir;
    const std::string bytes = std::string("# mine\nJUMP SPACEBAR\n\0\xFF", 23);
    write_file(dir.file("k.cfg"), bytes);
    write_file(dir.file("k.cfg.bak"), "older copy\n");
    StderrCapture cap;
    EXPECT_TRUE(hx_keymap_backup(dir.file("k.cfg").c_str(), dir.file("k.cfg.bak").c_str()));
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(read_file(dir.file("k.cfg.bak")), bytes);
    EXPECT_EQ(read_file(dir.file("k.cfg")), bytes);
}

TEST(KeymapBackup, FailsForWhatIsNotARegularFile)
{
    TempDir dir;
#ifdef _WIN32
    const std::string device = dir.file("nul");  // the null device, in any directory
#else
    const std::string device = "/dev/zero";
#endif
    for (const std::string& from : {dir.file("absent.cfg"), dir.path(), device}) {
        StderrCapture cap;
        EXPECT_FALSE(hx_keymap_backup(from.c_str(), dir.file("k.bak").c_str())) << from;
        EXPECT_EQ(cap.text().rfind("hx_keymap_save: cannot read '" + from + "': ", 0), 0u) << cap.text();
    }
    EXPECT_EQ(dir.names(), std::set<std::string>{});
}

// A link standing at the backup's name is replaced by the copy: the file it
// led to, elsewhere, stays as it was.
TEST(KeymapBackup, LinkAtTheBackupsNameIsReplacedNotWrittenThrough)
{
    TempDir dir;
    TempDir elsewhere;
    const std::string notes = elsewhere.file("notes.txt");
    const std::string path = dir.file("k.cfg");
    const std::string backup = path + ".bak";
    write_file(path, kOld);
    for (const bool symbolic : {true, false}) {
#ifdef _WIN32
        if (symbolic) continue;  // symbolic links need privileges there
#endif
        write_file(notes, "my notes\n");
        std::error_code linked;
        std::filesystem::remove(backup);
        if (symbolic) {
            std::filesystem::create_symlink(notes, backup, linked);
        } else {
            std::filesystem::create_hard_link(notes, backup, linked);
        }
        ASSERT_FALSE(linked) << linked.message();
        StderrCapture cap;
        EXPECT_TRUE(hx_keymap_backup(path.c_str(), backup.c_str())) << cap.text();
        EXPECT_EQ(read_file(notes), "my notes\n") << (symbolic ? "symbolic" : "hard") << " link written through";
        EXPECT_FALSE(std::filesystem::is_symlink(backup));
        EXPECT_EQ(read_file(backup), kOld);
    }
}

#ifndef _WIN32
// Peak resident memory of this process, in KiB.
long peak_kib()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
#endif

// A keymap of 256 MiB (sparse: it takes no disk) is copied through a fixed
// buffer: the copy's memory does not grow with the file.
TEST(KeymapBackup, CopiesAHugeFileInBoundedMemory)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs getrusage and forked children, which Windows does not have";
#else
    TempDir dir;
    const std::string path = dir.file("huge.cfg");
    const off_t size = off_t{256} << 20;
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(pwrite(fd, "END\n", 4, size - 4), 4);
        close(fd);
    }
    const ChildResult r = run_in_child([&]() -> std::string {
        const long before = peak_kib();
        StderrCapture cap;
        if (!hx_keymap_backup(path.c_str(), (path + ".bak").c_str())) return "failed: " + cap.text();
        return std::to_string(peak_kib() - before);
    });
    ASSERT_TRUE(r.ok) << r.how;
    ASSERT_EQ(r.payload.find("failed"), std::string::npos) << r.payload;
    EXPECT_LT(std::stol(r.payload), 16 * 1024) << "KiB of peak growth";
    struct stat st;
    ASSERT_EQ(stat((path + ".bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    unlink((path + ".bak").c_str());
#endif
}

// What other programs do to the file after a load that dropped a line, and
// what hx_keymap_backup_loaded then copies: the file while it still begins
// with the bytes loaded, the bytes loaded once it does not.
struct AfterLossyLoad {
    const char* name;
    std::function<void(const std::string& path)> meanwhile;
    bool copy_is_the_file;
};

const std::string kLossy = "JUMP SPACE key=0x8000\nJUMP SPACEBAR\n";

std::vector<AfterLossyLoad> after_lossy_loads()
{
    return {
        {"Nothing", [](const std::string&) {}, true},
        {"Appended", [](const std::string& p) { write_file(p, kLossy + "LATE l\n"); }, true},
        {"Rewritten", [](const std::string& p) { write_file(p, "OTHER o\n"); }, false},
        {"Removed", [](const std::string& p) { std::filesystem::remove(p); }, false},
    };
}

class KeymapBackupLoaded : public ::testing::TestWithParam<AfterLossyLoad> {};

TEST_P(KeymapBackupLoaded, KeepsTheLinesTheLoadCouldNotRead)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    const std::string backup = path + ".bak";
    write_file(path, kLossy);
    ASSERT_EQ(load(path).entries.size(), 1u);
    GetParam().meanwhile(path);
    const std::string file_now = std::filesystem::exists(path) ? read_file(path) : "";
    StderrCapture cap;
    ASSERT_TRUE(hx_keymap_backup_loaded(path.c_str(), backup.c_str())) << cap.text();
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(read_file(backup), GetParam().copy_is_the_file ? file_now : kLossy);
}

INSTANTIATE_TEST_SUITE_P(Meanwhile, KeymapBackupLoaded, ::testing::ValuesIn(after_lossy_loads()),
                         [](const ::testing::TestParamInfo<AfterLossyLoad>& info) { return info.param.name; });

// After a clean load the backup is of the file as it is now; so it is once
// a save to the path has dropped what a lossy load kept.
TEST(KeymapBackupLoaded, CleanLoadOrASaveSinceCopiesTheFileAsItIs)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    const std::string backup = path + ".bak";
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    for (const std::string& first : {std::string("A a key=0x1\n"), kLossy}) {
        write_file(path, first);
        load(path);
        if (first == kLossy) {
            ASSERT_TRUE(hx_keymap_save(path.c_str(), one, 1));
        }
        write_file(path, "OTHER o\n");
        StderrCapture cap;
        ASSERT_TRUE(hx_keymap_backup_loaded(path.c_str(), backup.c_str())) << cap.text();
        EXPECT_EQ(read_file(backup), "OTHER o\n");
    }
}

// What happens to the file after a load, and whether hx_keymap_file_changed
// then says it changed: only where a save would lose bytes unseen.
struct Meanwhile {
    const char* name;
    std::string at_load;  // "" for no file
    std::function<void(const std::string& path)> meanwhile;
    bool changed;
};

std::vector<Meanwhile> meanwhiles()
{
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    return {
        {"Nothing", "A a\n", [](const std::string&) {}, false},
        {"LineAppended", "A a\n", [](const std::string& p) { write_file(p, "A a\nB b\n"); }, true},
        {"OneByteChanged", "A a\n", [](const std::string& p) { write_file(p, "A b\n"); }, true},
        {"SameBytesNewFile", "A a\n",
         [](const std::string& p) {
             write_file(p + ".new", "A a\n");
             std::filesystem::rename(p + ".new", p);
         },
         false},
        {"Removed", "A a\n", [](const std::string& p) { std::filesystem::remove(p); }, false},
        {"CreatedWhereThereWasNone", "", [](const std::string& p) { write_file(p, "A a\n"); }, true},
        {"SavedHereSince", "A a\n", [one](const std::string& p) { ASSERT_TRUE(hx_keymap_save(p.c_str(), one, 1)); },
         false},
        {"SavedHereThenAppended", "A a\n",
         [one](const std::string& p) {
             ASSERT_TRUE(hx_keymap_save(p.c_str(), one, 1));
             write_file(p, read_file(p) + "B b\n");
         },
         true},
    };
}

class KeymapFileChanged : public ::testing::TestWithParam<Meanwhile> {};

TEST_P(KeymapFileChanged, TellsWhetherASaveWouldLoseBytes)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    if (!GetParam().at_load.empty()) write_file(path, GetParam().at_load);
    load(path);
    GetParam().meanwhile(path);
    bool changed = !GetParam().changed;
    EXPECT_TRUE(hx_keymap_file_changed(path.c_str(), &changed));
    EXPECT_EQ(changed, GetParam().changed);
}

INSTANTIATE_TEST_SUITE_P(Meanwhile, KeymapFileChanged, ::testing::ValuesIn(meanwhiles()),
                         [](const ::testing::TestParamInfo<Meanwhile>& info) { return info.param.name; });

// The report carries what the load read: its length and digest, the same
// for the same bytes and different for others.
TEST(KeymapLoadReport, CarriesTheLengthAndDigestOfTheBytesRead)
{
    TempDir dir;
    write_file(dir.file("a.cfg"), "A a\n");
    write_file(dir.file("b.cfg"), "A a\n");
    write_file(dir.file("c.cfg"), "A b\n");
    HXKeymapLoadReport r[3];
    for (int i = 0; i < 3; ++i) {
        load(dir.file(std::string(1, static_cast<char>('a' + i)) + ".cfg"));
        r[i] = hx_keymap_load_report();
        EXPECT_EQ(r[i].bytes_read, 4u);
    }
    EXPECT_EQ(r[0].digest, r[1].digest);
    EXPECT_NE(r[0].digest, r[2].digest);
}

// Every call that returns bool refuses a null pointer with false, touching
// nothing and saying nothing.
TEST(KeymapNullArguments, AreRefusedWithFalse)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    write_file(path, kOld);
    const char* p = path.c_str();
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    bool changed = false;
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"save(null path)", [&] { return hx_keymap_save(nullptr, one, 1); }},
        {"save(null entries)", [&] { return hx_keymap_save(p, nullptr, 1); }},
        {"backup(null, path)", [&] { return hx_keymap_backup(nullptr, p); }},
        {"backup(path, null)", [&] { return hx_keymap_backup(p, nullptr); }},
        {"backup_loaded(null, path)", [&] { return hx_keymap_backup_loaded(nullptr, p); }},
        {"backup_loaded(path, null)", [&] { return hx_keymap_backup_loaded(p, nullptr); }},
        {"file_changed(null, out)", [&] { return hx_keymap_file_changed(nullptr, &changed); }},
        {"file_changed(path, null)", [&] { return hx_keymap_file_changed(p, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        StderrCapture cap;
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(cap.text(), "") << name;
    }
    EXPECT_EQ(read_file(path), kOld);
    EXPECT_EQ(dir.names(), std::set<std::string>{"k.cfg"});
}

// A path that holds a line end or an escape sequence cannot forge a line
// of the log or steer a terminal: its control characters show escaped.
TEST(KeymapDiagnostics, PathsShowTheirControlCharactersEscaped)
{
    TempDir dir;
    const std::string raw = dir.file("no\ndir\x1B[2J/k.cfg");
    const std::string shown = dir.file("no\\ndir\\x1B[2J/k.cfg");
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    const KeyMapEntry bad[] = {{"A", 0, 1, 0}};
    EXPECT_EQ(load(raw).err, "hx_keymap: '" + shown + "' not found, using built-in defaults (46 entries)\n");
    // why each fails differs between systems (Windows takes no control
    // character in a name); the path shows escaped in one line all the same
    const std::vector<std::function<bool()>> calls = {
        [&] { return hx_keymap_save(raw.c_str(), one, 1); },
        [&] { return hx_keymap_save(raw.c_str(), bad, 1); },
        [&] { return hx_keymap_backup(raw.c_str(), dir.file("k.bak").c_str()); },
        [&] { return hx_keymap_backup(dir.file("absent.cfg").c_str(), raw.c_str()); },
    };
    for (const auto& call : calls) {
        StderrCapture cap;
        EXPECT_FALSE(call());
        const std::string err = cap.text();
        EXPECT_EQ(err.rfind("hx_keymap_save: ", 0), 0u) << err;
        EXPECT_NE(err.find("'" + shown + "'"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.back(), '\n');
    }
}

// A log function that throws: the exception stays inside the library,
// each call fails as it would when memory runs out, and the store holds
// the defaults.
TEST(KeymapExceptions, NoneLeavesALibraryCall)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    write_file(path, "A a\nB nokey\n");
    // each line is taken, then thrown back: as memory running out, and as
    // something else
    static std::vector<std::string> lines;
    lines.clear();
    const HXKeymapLogFn throwing_bad_alloc = [](void*, const char* line) {
        lines.emplace_back(line);
        throw std::bad_alloc();
    };
    const HXKeymapLogFn throwing_int = [](void*, const char* line) {
        lines.emplace_back(line);
        throw 7;
    };
    for (const HXKeymapLogFn fn : {throwing_bad_alloc, throwing_int}) {
        lines.clear();
        hx_keymap_set_log(fn, nullptr);
        const KeyMapEntry bad[] = {{"A", 0, 1, 0}};
        bool threw = false;
        bool saved = true;
        try {
            hx_keymap_load(path.c_str());
            saved = hx_keymap_save(path.c_str(), bad, 1);
        } catch (...) {
            threw = true;
        }
        hx_keymap_set_log(nullptr, nullptr);
        EXPECT_FALSE(threw);
        EXPECT_FALSE(saved);
        // the lines were said, and the load went on as if the log had
        // taken them: no word of memory, which did not run out
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "hx_keymap: unknown SDL key 'nokey' for action 'B' \u2014 skipped\n",
                             "hx_keymap: loaded 1 entries from '" + path + "' (1 skipped)\n",
                             "hx_keymap_save: cannot save entry 0 to '" + path +
                                 "': its key (SDL keycode 0) has no name in the file format\n",
                         }));
        EXPECT_FALSE(hx_keymap_load_report().defaults_used);
        EXPECT_EQ(store_entries(), (std::vector<Entry>{{"A", 'a', 0, 0}}));
    }
}

#ifndef _WIN32
#if defined(__SANITIZE_ADDRESS__)
#define KEYMAP_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEYMAP_TEST_UNDER_ASAN 1
#endif
#endif
#endif

// Memory runs out in the middle of a load at the size cap (an address-space
// limit just above what the process holds): the load says so and leaves
// the defaults; nothing is thrown.
TEST(KeymapExceptions, MemoryRunningOutInALoadLeavesTheDefaults)
{
#if defined(_WIN32) || defined(KEYMAP_TEST_UNDER_ASAN)
    GTEST_SKIP() << "needs an address-space limit, which Windows and AddressSanitizer do not allow";
#else
    TempDir dir;
    const std::string path = dir.file("big.cfg");
    std::string bytes;
    while (bytes.size() + 4 <= HX_KEYMAP_MAX_FILE) bytes += "a a\n";
    write_file(path, bytes);
    const ChildResult r = run_in_child([&]() -> std::string {
        std::string line;
        hx_keymap_set_log([](void* out, const char* l) { static_cast<std::string*>(out)->assign(l); }, &line);
        struct rlimit limit {};
        std::ifstream status("/proc/self/status");
        long vm_kib = 0;
        for (std::string word; status >> word;) {
            if (word == "VmSize:") status >> vm_kib;
        }
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_kib + 40 * 1024) * 1024;
        if (setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";
        hx_keymap_load(path.c_str());
        size_t count = 0;
        hx_keymap_entries(&count);
        const HXKeymapLoadReport report = hx_keymap_load_report();
        return line + std::to_string(count) + (report.defaults_used ? " defaults" : "") +
               (report.file == HX_KEYMAP_FILE_PARTIAL ? " partial" : "");
    });
    ASSERT_TRUE(r.ok) << r.how;
    // read in part, so not clean: a save keeps the file as a backup
    EXPECT_EQ(r.payload, "hx_keymap: out of memory\n46 defaults partial");
#endif
}

#ifdef _WIN32
// A named pipe whose server sent a line and then nothing: the load keeps
// the line and gives up on the rest two seconds after opening it, reporting a
// read in part. A character device (the null device, which "aux.cfg" and
// "nul" name in any directory as well) is refused as unreadable: a read of
// a serial port can wait for ever.
TEST(KeymapLoadWindows, SilentNamedPipeIsGivenUpOnAndDevicesAreRefused)
{
    const std::wstring name = L"\\\\.\\pipe\\halcyra_keymap_" + std::to_wstring(GetCurrentProcessId());
    HANDLE server =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::thread serve([server] {
        ConnectNamedPipe(server, nullptr);
        DWORD written = 0;
        WriteFile(server, "JUMP SPACE key=0x8000\n", 22, &written, nullptr);
    });
    const std::string path(name.begin(), name.end());
    const Load l = load(path);
    serve.join();
    EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_PARTIAL);
    EXPECT_EQ(l.entries, (std::vector<Entry>{{"JUMP", SDLK_SPACE, 0x8000, 0}}));
    EXPECT_EQ(l.err, "hx_keymap: '" + path +
                         "' is not a regular file and did not end within 2000 ms \u2014 the rest is not read\n"
                         "hx_keymap: loaded 1 entries from '" +
                         path + "' (0 skipped)\n");
    CloseHandle(server);

    TempDir dir;
    for (const std::string& device : {dir.file("nul"), dir.file("aux.cfg")}) {
        load(device);
        EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_UNREADABLE) << device;
    }
}
#endif

}  // namespace
