// Saving, beyond the bytes: entries the reader could not read back are
// refused, symbolic-link loops and long names, a save killed at any
// instant, the ways that write into the file itself, and the backup copy.
#include "support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <deque>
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
// it, a file whose name says what it is.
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
            if (name == "k.cfg") continue;
            EXPECT_EQ(name.rfind(".hx_keymap_save-", 0), 0u) << name;
            unlink(dir.file(name).c_str());
        }
        const std::string now = read_file(path);
        ASSERT_TRUE(now == old_bytes || now == new_bytes) << "round " << round << ": " << now.size() << " bytes";
    }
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

}  // namespace
