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
    EXPECT_TRUE(hx_keymap_save_keeping(path.c_str(), two, 1, true, nullptr));
    EXPECT_EQ(cap.text(), "hx_keymap_save: the old '" + path + "' is kept as '" + path + ".bak'\n");
    EXPECT_EQ(load(path).entries, (std::vector<Entry>{{"B", 'b', 2, 0}}));
    EXPECT_EQ(load(path + ".bak").entries, (std::vector<Entry>{{"A", 'a', 1, 0}}));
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

// Saves that keep the old file: each backup takes the next free name and
// never replaces, or writes through, what stands at a name: a backup, a
// file of the user's, a link to one, a directory.
TEST(KeymapBackup, EachBackupTakesTheNextFreeNameAndReplacesNothing)
{
    TempDir dir;
    TempDir elsewhere;
    const std::string path = dir.file("k.cfg");
    const std::string notes = elsewhere.file("notes.txt");
    write_file(notes, "my notes\n");
    const std::string first = std::string("# mine\nJUMP SPACEBAR\n\0\xFF", 24);
    write_file(path, first);
    write_file(path + ".bak.1", "the user's own .bak.1\n");
    std::filesystem::create_directory(path + ".bak.3");
#ifndef _WIN32
    ASSERT_EQ(symlink(notes.c_str(), (path + ".bak.2").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (path + ".bak.4").c_str()), 0);
    ASSERT_EQ(link(notes.c_str(), (path + ".bak.5").c_str()), 0);
    const std::string free_after_first = ".bak.6";
#else
    const std::string free_after_first = ".bak.2";
#endif
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    const KeyMapEntry two[] = {{"B", 'b', 2, 0}};
    std::vector<std::string> made;
    for (const KeyMapEntry* e : {one, two}) {
        HXKeymapSaved saved{};
        StderrCapture cap;
        ASSERT_TRUE(hx_keymap_save_keeping(path.c_str(), e, 1, true, &saved)) << cap.text();
        ASSERT_NE(saved.backup, nullptr);
        EXPECT_EQ(cap.text(), "hx_keymap_save: the old '" + path + "' is kept as '" + saved.backup + "'\n");
        made.push_back(saved.backup);
    }
    EXPECT_EQ(made, (std::vector<std::string>{path + ".bak", path + free_after_first}));
    EXPECT_TRUE(read_file(path + ".bak") == first);
    EXPECT_EQ(load(path + free_after_first).entries, (std::vector<Entry>{{"A", 'a', 1, 0}}));
    EXPECT_EQ(load(path).entries, (std::vector<Entry>{{"B", 'b', 2, 0}}));
    EXPECT_EQ(read_file(path + ".bak.1"), "the user's own .bak.1\n");
    EXPECT_EQ(read_file(notes), "my notes\n");
    EXPECT_TRUE(std::filesystem::is_directory(path + ".bak.3"));
}

// A save without a file to keep makes no backup; nor does hx_keymap_save.
TEST(KeymapBackup, NothingToKeepMakesNoBackup)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    HXKeymapSaved saved{};
    StderrCapture cap;
    ASSERT_TRUE(hx_keymap_save_keeping(path.c_str(), one, 1, true, &saved));
    EXPECT_EQ(saved.backup, nullptr);
    ASSERT_TRUE(hx_keymap_save(path.c_str(), one, 1));
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(dir.names(), std::set<std::string>{"k.cfg"});
}

#ifndef _WIN32
// Peak resident memory of this process, in KiB.
long peak_kib()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Makes a sparse file of `size` bytes: holes but for a line at its end.
void make_sparse(const std::string& path, off_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, "END e\n", 6, size - 6), 6);
    close(fd);
}

off_t disk_bytes(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_blocks * 512;
}
#endif

// A keymap of 2 GiB, holes but for its last line, kept as a backup by a
// save: the copy streams through a fixed buffer (the process's memory does
// not grow with the file) and keeps the holes (it takes no more disk than
// its source's data). A hard-linked one of 512 MiB is saved in place the
// same way: its old bytes are streamed to the copy beside it.
TEST(KeymapBackup, HugeSparseFileIsCopiedInBoundedMemoryAndDisk)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs getrusage, st_blocks and forked children, which Windows does not have";
#else
    TempDir dir;
    const std::string path = dir.file("huge.cfg");
    const std::string linked = dir.file("linked.cfg");
    ASSERT_NO_FATAL_FAILURE(make_sparse(path, off_t{2} << 30));
    ASSERT_NO_FATAL_FAILURE(make_sparse(linked, off_t{512} << 20));
    ASSERT_EQ(link(linked.c_str(), dir.file("other.cfg").c_str()), 0);
    const ChildResult r = run_in_child([&]() -> std::string {
        const long before = peak_kib();
        const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
        StderrCapture cap;
        if (!hx_keymap_save_keeping(path.c_str(), one, 1, true, nullptr)) return "failed: " + cap.text();
        if (!hx_keymap_save(linked.c_str(), one, 1)) return "failed: " + cap.text();
        return std::to_string(peak_kib() - before);
    });
    ASSERT_TRUE(r.ok) << r.how;
    ASSERT_EQ(r.payload.find("failed"), std::string::npos) << r.payload;
    EXPECT_LT(std::stol(r.payload), 16 * 1024) << "KiB of peak growth";
    struct stat st;
    ASSERT_EQ(stat((path + ".bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t{2} << 30);
    EXPECT_LT(disk_bytes(path + ".bak"), 1 << 20) << "bytes on disk";
    std::ifstream tail(path + ".bak", std::ios::binary);
    tail.seekg(-6, std::ios::end);
    std::string last(6, '\0');
    tail.read(last.data(), 6);
    EXPECT_EQ(last, "END e\n");
    EXPECT_EQ(read_file(dir.file("other.cfg")), read_file(linked));
    EXPECT_EQ(load(linked).entries, (std::vector<Entry>{{"A", 'a', 1, 0}}));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"huge.cfg", "huge.cfg.bak", "linked.cfg", "other.cfg"}));
#endif
}

// A directory that refuses new files, holding a file the user may write:
// no backup can be made there, so a save that must keep one writes
// nothing and says so; one that need not writes into the file itself.
TEST(KeymapBackup, NoRoomForABackupWritesNothing)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX permission bits and a forked child giving up root, which Windows does not have";
#else
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    write_file(path, kOld);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    const ChildResult r = run_unprivileged([&]() -> std::string {
        const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
        HXKeymapSaved saved{};
        StderrCapture cap;
        const bool kept = hx_keymap_save_keeping(path.c_str(), one, 1, true, &saved);
        const std::string after_kept = read_file(path);
        const bool plain = hx_keymap_save(path.c_str(), one, 1);
        return std::to_string(kept) + std::to_string(saved.backup_failed) + std::to_string(plain) + "|" + after_kept +
               "|" + cap.text();
    });
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    if (!r.not_run.empty()) GTEST_SKIP() << r.not_run;
    ASSERT_TRUE(r.ok) << r.how;
    EXPECT_EQ(r.payload, "011|" + kOld + "|hx_keymap_save: cannot keep a backup of '" + path +
                             "': " + std::strerror(EACCES) + "\n");
    EXPECT_EQ(load(path).entries, (std::vector<Entry>{{"A", 'a', 1, 0}}));
    EXPECT_EQ(dir.names(), std::set<std::string>{"k.cfg"});
#endif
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
    };
}

class KeymapFileChanged : public ::testing::TestWithParam<Meanwhile> {};

TEST_P(KeymapFileChanged, TellsWhetherASaveWouldLoseBytes)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    if (!GetParam().at_load.empty()) write_file(path, GetParam().at_load);
    load(path);
    const HXKeymapLoadReport r = hx_keymap_load_report();
    GetParam().meanwhile(path);
    bool changed = !GetParam().changed;
    EXPECT_TRUE(hx_keymap_file_changed(path.c_str(), r.bytes_read, r.digest, &changed));
    EXPECT_EQ(changed, GetParam().changed);
}

INSTANTIATE_TEST_SUITE_P(Meanwhile, KeymapFileChanged, ::testing::ValuesIn(meanwhiles()),
                         [](const ::testing::TestParamInfo<Meanwhile>& info) { return info.param.name; });

// What a save hands back is what the file then holds, however its path is
// spelled: the file has not changed since, through any spelling, until
// another program writes it.
TEST(KeymapFileChangedSinceSave, DoesNotDependOnHowThePathIsSpelled)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    HXKeymapSaved saved{};
    ASSERT_TRUE(hx_keymap_save_keeping(path.c_str(), one, 1, false, &saved));
    EXPECT_EQ(saved.bytes, read_file(path).size());
    const std::string other_spelling = dir.path() + "/./sub/../k.cfg";
    std::filesystem::create_directory(dir.file("sub"));
    for (const std::string& spelled : {path, other_spelling}) {
        bool changed = true;
        EXPECT_TRUE(hx_keymap_file_changed(spelled.c_str(), saved.bytes, saved.digest, &changed));
        EXPECT_FALSE(changed) << spelled;
    }
    write_file(path, read_file(path) + "B b\n");
    bool changed = false;
    EXPECT_TRUE(hx_keymap_file_changed(other_spelling.c_str(), saved.bytes, saved.digest, &changed));
    EXPECT_TRUE(changed);
}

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
    HXKeymapSaved saved{};
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"save(null path)", [&] { return hx_keymap_save(nullptr, one, 1); }},
        {"save(null entries)", [&] { return hx_keymap_save(p, nullptr, 1); }},
        {"save_keeping(null path)", [&] { return hx_keymap_save_keeping(nullptr, one, 1, true, &saved); }},
        {"save_keeping(null entries)", [&] { return hx_keymap_save_keeping(p, nullptr, 1, true, &saved); }},
        {"file_changed(null, out)", [&] { return hx_keymap_file_changed(nullptr, 0, 0, &changed); }},
        {"file_changed(path, null)", [&] { return hx_keymap_file_changed(p, 0, 0, nullptr); }},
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
    };
    for (const auto& call : calls) {
        StderrCapture cap;
        EXPECT_FALSE(call());
        // every line of the failure, the system's reason and the closing line
        for (const std::string& line : split_lines(cap.text())) {
            EXPECT_EQ(line.rfind("hx_keymap_save: ", 0), 0u) << line;
            EXPECT_NE(line.find("'" + shown + "'"), std::string::npos) << line;
        }
        EXPECT_EQ(cap.text().back(), '\n');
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
