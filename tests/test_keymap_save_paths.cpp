// Saving, beyond the bytes: entries the reader could not read back are
// refused; symbolic links, loops and long names; the rename path (mode and
// links kept, a save killed at any instant, the lock that serializes saves,
// one a killed save left); the ways that write into the file itself; the
// numbered backups and the rule that says when one is kept; what the editor
// hands back as the text it saw; null arguments and escaped paths.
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
#include <sys/file.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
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
        {"UnnamedKey",
         {"A", SDL_SCANCODE_TO_KEYCODE(400), 0, 0},
         "its key (SDL keycode 1073742224) has no name in the file format"},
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

// Entries by value, and the KeyMapEntry view of them a save takes.
std::vector<KeyMapEntry> view(const std::vector<Entry>& rows)
{
    std::vector<KeyMapEntry> out;
    for (const Entry& e : rows) out.push_back({e.action.c_str(), e.key, e.key_val, e.spec_off});
    return out;
}

// What the library writes for `rows`.
std::string text_of(const std::vector<Entry>& rows)
{
    TempDir scratch;
    const std::vector<KeyMapEntry> v = view(rows);
    StderrCapture quiet;
    EXPECT_TRUE(hx_keymap_save(scratch.file("k.cfg").c_str(), v.data(), v.size()));
    return read_file(scratch.file("k.cfg"));
}

// One hx_keymap_save_over, with what it said and handed back.
struct Saved {
    bool ok = false;
    std::string err;
    HXKeymapSaved out{};
    std::string backup;  // "" for none
    std::string text;    // the bytes written, as handed back
};

Saved save_over(const std::string& path, const std::vector<Entry>& rows, const std::string* seen, unsigned flags = 0)
{
    const std::vector<KeyMapEntry> v = view(rows);
    Saved s;
    StderrCapture cap;
    s.ok = hx_keymap_save_over(path.c_str(), v.empty() ? nullptr : v.data(), v.size(), seen ? seen->data() : nullptr,
                               seen ? seen->size() : 0, flags, &s.out);
    s.err = cap.text();
    if (s.out.backup) s.backup = s.out.backup;
    if (s.out.text) s.text.assign(s.out.text, s.out.text_size);
    return s;
}

// The file's bytes as the last load read them (its report's text).
std::string seen_by_load(const std::string& path)
{
    load(path);
    const HXKeymapLoadReport r = hx_keymap_load_report();
    EXPECT_NE(r.text, nullptr) << path;
    return r.text ? std::string(r.text, r.text_size) : std::string();
}

std::string kept_line(const std::string& path, const std::string& backup)
{
    return "hx_keymap_save: the old '" + path + "' is kept as '" + backup + "'\n";
}

const std::vector<Entry> kRows = {
    {"JUMP", SDLK_SPACE, 0x8000, 0}, {"FIRE", SDLK_LCTRL, 0x4000, 0x10}, {"MAP", 'm', 0, 0x1234}};

// `rows` with every key rebound, as a user of the editor may do.
std::vector<Entry> rebound(std::vector<Entry> rows)
{
    const SDL_Keycode keys[] = {'q', 'w', 'e', 'r', 't', 'y'};
    for (size_t i = 0; i < rows.size(); ++i) rows[i].key = keys[i % 6];
    return rows;
}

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
    EXPECT_EQ(cap.text(), "hx_keymap_save: '" + dir.file("a.cfg") + "': " + std::strerror(ELOOP) +
                              "\nhx_keymap_save: cannot open '" + dir.file("a.cfg") + "' for writing\n");
    struct stat st;
    ASSERT_EQ(lstat(dir.file("a.cfg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"a.cfg", "b.cfg"}));
#endif
}

TEST(KeymapWriterPaths, ChainLongerThanTheSystemFollowsFails)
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
    EXPECT_NE(cap.text().find(std::strerror(ELOOP)), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("cannot open '" + dir.file(next) + "' for writing"), std::string::npos) << cap.text();
    EXPECT_EQ(read_file(dir.file("real.cfg")), kOld);
    EXPECT_EQ(dir.names().size(), 46u);
#endif
}

// Names at and near the longest one the directory takes. Five characters
// short, "NAME.lock" still fits: the save takes the rename path, new file or
// not. At the limit no lock or backup name fits beside it: a new file cannot
// be made, and an existing one is written in place only once the caller
// lets it go without a backup; either way the reason is said.
TEST(KeymapWriterPaths, NamesAtTheSystemsLimit)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs pathconf to learn the longest name, which Windows does not have";
#else
    TempDir dir;
    const long max = pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(max, 10);
    const std::vector<Entry> one = {{"A", 'a', 1, 0}};
    const std::string near(static_cast<size_t>(max) - 5, 'n');
    for (const bool exists : {false, true}) {
        if (exists) write_file(dir.file(near), text_of({{"A", 'b', 1, 0}}));
        const Saved s = save_over(dir.file(near), one, nullptr);
        EXPECT_TRUE(s.ok) << s.err;
        EXPECT_EQ(s.err, "");
        EXPECT_EQ(load(dir.file(near)).entries, one);
        EXPECT_EQ(dir.names(), std::set<std::string>{near});
    }
    std::filesystem::remove(dir.file(near));

    const std::string at(static_cast<size_t>(max), 'k');
    const Saved fresh = save_over(dir.file(at), one, nullptr);
    EXPECT_FALSE(fresh.ok);
    EXPECT_EQ(fresh.err, "hx_keymap_save: '" + dir.file(at) + "': " + std::strerror(ENAMETOOLONG) +
                             "\nhx_keymap_save: cannot open '" + dir.file(at) + "' for writing\n");
    EXPECT_TRUE(dir.names().empty());
    const std::string old_text = text_of({{"A", 'b', 1, 0}});
    write_file(dir.file(at), old_text);
    const Saved refused = save_over(dir.file(at), one, nullptr);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.out.backup_failed);
    EXPECT_EQ(refused.err,
              "hx_keymap_save: cannot keep a backup of '" + dir.file(at) + "': " + std::strerror(ENAMETOOLONG) + "\n");
    EXPECT_EQ(read_file(dir.file(at)), old_text);
    const Saved written = save_over(dir.file(at), one, nullptr, HX_KEYMAP_SAVE_WITHOUT_BACKUP);
    EXPECT_TRUE(written.ok) << written.err;
    EXPECT_EQ(load(dir.file(at)).entries, one);
    EXPECT_EQ(dir.names(), std::set<std::string>{at});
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
    const std::vector<Entry> one = {{"A", 'a', 1, 0}};
    const std::vector<Entry> two = {{"B", 'b', 2, 0}};
    EXPECT_TRUE(save_over(path, one, nullptr).ok);
    const std::string none;
    const Saved s = save_over(path, two, &none);  // seen: no file, so the one there is kept
    EXPECT_TRUE(s.ok) << s.err;
    EXPECT_EQ(s.err, kept_line(path, path + ".bak"));
    EXPECT_EQ(load(path).entries, two);
    EXPECT_EQ(load(path + ".bak").entries, one);
    // Removed one by one from the deepest up: MinGW's std::filesystem cannot
    // list a directory this deep, so TempDir would leave it behind.
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".bak");
    for (std::string d = deep; d != dir.path(); d.erase(d.rfind('/'))) std::filesystem::remove(d);
}

// The rename path keeps the file's permission bits; a new file gets those
// the standard library would give it. A symbolic link stays a link to the
// same file, which gets the new bytes, its lock beside it.
TEST(KeymapWriterRename, KeepsModeAndSymbolicLinks)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX permission bits and symbolic links, which Windows does not have";
#else
    TempDir dir;
    TempDir elsewhere;
    const std::string path = dir.file("k.cfg");
    const std::vector<Entry> one = {{"A", 'a', 1, 0}};
    ASSERT_TRUE(save_over(path, one, nullptr).ok);
    const mode_t mask = umask(022);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const ino_t before = st.st_ino;
    ASSERT_TRUE(save_over(path, {{"A", 'b', 1, 0}}, nullptr).ok);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(st.st_ino, before) << "the rename path makes a new file";

    const std::string target = elsewhere.file("real.cfg");
    write_file(target, text_of(one));
    ASSERT_EQ(chmod(target.c_str(), 0604), 0);
    const std::string link = dir.file("link.cfg");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const Saved s = save_over(link, {{"A", 'z', 1, 0}}, nullptr);
    EXPECT_TRUE(s.ok) << s.err;
    EXPECT_EQ(s.err, "");
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), target);
    EXPECT_EQ(load(target).entries, (std::vector<Entry>{{"A", 'z', 1, 0}}));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"k.cfg", "link.cfg"}));
    EXPECT_EQ(elsewhere.names(), std::set<std::string>{"real.cfg"});
#endif
}

// A symbolic link to a file not made yet: the save creates the file the link
// names, as opening the path for writing does, and the link stays a link.
TEST(KeymapWriterRename, LinkToAMissingFileCreatesItsTarget)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX symbolic links, which Windows does not have";
#else
    TempDir dir;
    const std::string link = dir.file("k.cfg");
    ASSERT_EQ(symlink("real.cfg", link.c_str()), 0);
    const Saved s = save_over(link, kRows, nullptr);
    ASSERT_TRUE(s.ok) << s.err;
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_TRUE(std::filesystem::exists(dir.file("real.cfg")));
    EXPECT_EQ(load(link).entries, kRows);
#endif
}

// Children save again and again and are killed at random instants: the file
// always holds the old or the new keymap whole, every backup (a second name
// of the file replaced) is one of them whole too, and nothing else is left
// in the directory but the save's lock. Every other round the old keymap is
// saved back over what the kill left: the lock is taken over, and the file
// then holds exactly what that save wrote, with no lock left.
TEST(KeymapWriterRename, SaveKilledAtAnyInstantLeavesTheOldOrTheNewFile)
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
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            for (;;) hx_keymap_save(path.c_str(), entries.data(), entries.size());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        const std::string now = read_file(path);
        ASSERT_TRUE(now == old_bytes || now == new_bytes) << "round " << round << ": " << now.size() << " bytes";
        for (const std::string& name : dir.names()) {
            if (name == "k.cfg" || name == "k.cfg.lock") continue;
            ASSERT_EQ(name.rfind("k.cfg.bak", 0), 0u) << name;
            const std::string kept = read_file(dir.file(name));
            EXPECT_TRUE(kept == old_bytes || kept == new_bytes) << name << ": " << kept.size() << " bytes";
            std::filesystem::remove(dir.file(name));
        }
        if (round % 2 == 1) {
            StderrCapture quiet;
            ASSERT_TRUE(hx_keymap_save(path.c_str(), old_entries, 1)) << quiet.text();
            ASSERT_EQ(read_file(path), old_bytes) << "round " << round;
            ASSERT_FALSE(std::filesystem::exists(path + ".lock")) << "round " << round;
        }
    }
#endif
}

// A lock that a killed save left, holding more bytes than the next save
// writes: the next save takes it over, and the file holds that save's bytes
// and nothing of the killed one's.
TEST(KeymapWriterRename, LockLeftByAKilledSaveIsTakenOverWhole)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX locks, which this Windows test does not make";
#else
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    const std::vector<Entry> one = {{"A", 'a', 1, 0}};
    write_file(path, text_of(one));
    const std::string left = std::string(20000, 'X') + "\n";
    write_file(path + ".lock", left);
    ASSERT_EQ(chmod((path + ".lock").c_str(), 0600), 0);
    const Saved s = save_over(path, {{"A", 'b', 1, 0}}, nullptr);
    EXPECT_TRUE(s.ok) << s.err;
    EXPECT_EQ(read_file(path), text_of({{"A", 'b', 1, 0}}));
    EXPECT_EQ(s.text, read_file(path));
    EXPECT_EQ(dir.names(), std::set<std::string>{"k.cfg"});
#endif
}

// Another program's save holds the lock (a lock file of this user's, locked
// by another open file): a save gives up after about a second with a line
// naming the lock and writes nothing; a load waits as long, then reads the
// file as it is and says so. Once the lock is let go, both go through.
TEST(KeymapWriterRename, LockHeldByAnotherSaveIsWaitedForAboutASecond)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs flock, which Windows does not have";
#else
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    const std::string old_text = text_of(kRows);
    write_file(path, old_text);
    const int held = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const auto started = std::chrono::steady_clock::now();
    const Saved s = save_over(path, rebound(kRows), nullptr);
    const auto save_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.err, "hx_keymap_save: cannot write '" + path + "': '" + path + ".lock' is held by another program\n");
    EXPECT_GE(save_ms.count(), 900);
    EXPECT_LT(save_ms.count(), 3000);
    EXPECT_EQ(read_file(path), old_text);
    const Load l = load(path);
    EXPECT_EQ(l.err, "hx_keymap: another program kept '" + path + "' locked for over 1000 ms \u2014 read as it is\n" +
                         "hx_keymap: loaded 3 entries from '" + path + "' (0 skipped)\n");
    EXPECT_TRUE(hx_keymap_load_report().lock_held);
    EXPECT_EQ(l.entries, kRows);
    close(held);
    // the holder's name stays (as a killed save's would): the next save takes it
    const Saved after = save_over(path, rebound(kRows), nullptr);
    EXPECT_TRUE(after.ok) << after.err;
    EXPECT_FALSE((load(path), hx_keymap_load_report().lock_held));
    EXPECT_EQ(dir.names(), std::set<std::string>{"k.cfg"});
#endif
}

// Hard links would keep the old contents if a new file took the name: the
// bytes go into the file itself, and every link sees them. The old bytes
// are first kept in a flushed copy with the file's mode, which stays as the
// backup where the rule asks for one (a hand-written file) and goes after a
// good save where it does not (a file of the library's with keys rebound).
TEST(KeymapWriterInPlace, HardLinkedFileIsWrittenInPlace)
{
    for (const bool hand_written : {false, true}) {
        SCOPED_TRACE(hand_written ? "hand-written" : "written by the library");
        TempDir dir;
        const std::string path = dir.file("k.cfg");
        const std::string old_text = hand_written ? "# mine\n" + text_of(kRows) : text_of(kRows);
        write_file(path, old_text);
        std::error_code linked;
        std::filesystem::create_hard_link(path, dir.file("other.cfg"), linked);
        ASSERT_FALSE(linked) << linked.message();
#ifndef _WIN32
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
#endif
        const Saved s = save_over(path, rebound(kRows), nullptr);
        ASSERT_TRUE(s.ok) << s.err;
        EXPECT_EQ(load(dir.file("other.cfg")).entries, rebound(kRows));
        EXPECT_EQ(read_file(path), read_file(dir.file("other.cfg")));
        EXPECT_EQ(s.text, read_file(path));
        if (hand_written) {
            EXPECT_EQ(s.backup, path + ".bak");
            EXPECT_EQ(s.err, kept_line(path, path + ".bak"));
            EXPECT_EQ(read_file(path + ".bak"), old_text);
            EXPECT_EQ(dir.names(), (std::set<std::string>{"k.cfg", "k.cfg.bak", "other.cfg"}));
        } else {
            EXPECT_EQ(s.backup, "");
            EXPECT_EQ(s.err, "");
            EXPECT_EQ(dir.names(), (std::set<std::string>{"k.cfg", "other.cfg"}));
        }
#ifndef _WIN32
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_nlink, 2u);
        if (hand_written) {
            struct stat bak {};
            ASSERT_EQ(stat((path + ".bak").c_str(), &bak), 0);
            EXPECT_EQ(bak.st_mode & 07777, 0640u) << "the backup keeps its source's permission bits";
            EXPECT_NE(bak.st_ino, before.st_ino);
        }
#endif
    }
}

#ifndef _WIN32
// `bytes` as "k.cfg" with the permission bits `mode`, in `dir` given
// `dir_mode`; its path.
std::string file_with_modes(const TempDir& dir, const std::string& bytes, mode_t mode, mode_t dir_mode)
{
    const std::string path = dir.file("k.cfg");
    write_file(path, bytes);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(chmod(dir.path().c_str(), dir_mode), 0);
    return path;
}
#endif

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
    const std::string path = file_with_modes(dir, text_of(kRows), 0666, 0777);
    const ChildResult r = run_unprivileged([&]() -> std::string {
        const Saved s = save_over(path, rebound(kRows), nullptr);
        return s.ok ? "saved" + s.err : s.err;
    });
    ASSERT_TRUE(r.ok) << r.how;
    EXPECT_EQ(r.payload, "saved");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(load(path).entries, rebound(kRows));
    EXPECT_EQ(dir.names(), std::set<std::string>{"k.cfg"});
#endif
}

// A file the user may not write, in a directory the user may: refused with
// the system's reason, nothing written, no lock left.
TEST(KeymapWriterInPlace, ReadOnlyFileIsRefused)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX permission bits and a forked child giving up root, which Windows does not have";
#else
    TempDir dir;
    const std::string path = file_with_modes(dir, kOld, 0444, 0777);
    const ChildResult r = run_unprivileged(
        [&]() -> std::string { return save_over(path, kRows, nullptr).err; },
        [&]() -> std::string { return access(path.c_str(), W_OK) == 0 ? "the file is writable" : ""; });
    if (!r.not_run.empty()) GTEST_SKIP() << r.not_run;
    ASSERT_TRUE(r.ok) << r.how;
    EXPECT_EQ(r.payload, "hx_keymap_save: '" + path + "': " + std::strerror(EACCES) +
                             "\nhx_keymap_save: cannot open '" + path + "' for writing\n");
    EXPECT_EQ(read_file(path), kOld);
    EXPECT_EQ(dir.names(), std::set<std::string>{"k.cfg"});
#endif
}

// A directory that refuses new files, holding a file the user may write:
// no backup of the old bytes can be made there, so the first save writes
// nothing and says why; one that the caller lets go without a backup writes
// into the file itself.
TEST(KeymapWriterInPlace, DirectoryThatRefusesNewFilesIsWrittenInPlaceOnlyWithoutABackup)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX permission bits and a forked child giving up root, which Windows does not have";
#else
    TempDir dir;
    const std::string path = file_with_modes(dir, kOld, 0666, 0555);
    const ChildResult r = run_unprivileged(
        [&]() -> std::string {
            const Saved kept = save_over(path, kRows, nullptr);
            const std::string after_kept = read_file(path);
            const Saved plain = save_over(path, kRows, nullptr, HX_KEYMAP_SAVE_WITHOUT_BACKUP);
            return std::to_string(kept.ok) + std::to_string(kept.out.backup_failed) + std::to_string(plain.ok) + "|" +
                   after_kept + "|" + kept.err + plain.err;
        },
        [&]() -> std::string { return access(dir.path().c_str(), W_OK) == 0 ? "the directory is writable" : ""; });
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    if (!r.not_run.empty()) GTEST_SKIP() << r.not_run;
    ASSERT_TRUE(r.ok) << r.how;
    EXPECT_EQ(r.payload, "011|" + kOld + "|hx_keymap_save: cannot keep a backup of '" + path +
                             "': " + std::strerror(EACCES) + "\n");
    EXPECT_EQ(load(path).entries, kRows);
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
    const std::vector<Entry> one = {{"A", 'a', 1, 0}};
    const std::vector<Entry> two = {{"B", 'b', 2, 0}};
    std::vector<std::string> made;
    for (const std::vector<Entry>* rows : {&one, &two}) {
        const Saved s = save_over(path, *rows, nullptr);
        ASSERT_TRUE(s.ok) << s.err;
        ASSERT_NE(s.backup, "");
        EXPECT_EQ(s.err, kept_line(path, s.backup));
        made.push_back(s.backup);
    }
    EXPECT_EQ(made, (std::vector<std::string>{path + ".bak", path + free_after_first}));
    EXPECT_TRUE(read_file(path + ".bak") == first);
    EXPECT_EQ(load(path + free_after_first).entries, one);
    EXPECT_EQ(load(path).entries, two);
    EXPECT_EQ(read_file(path + ".bak.1"), "the user's own .bak.1\n");
    EXPECT_EQ(read_file(notes), "my notes\n");
    EXPECT_TRUE(std::filesystem::is_directory(path + ".bak.3"));
}

// A save without a file to keep makes no backup, with or without `seen`.
TEST(KeymapBackup, NothingToKeepMakesNoBackup)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    const std::string none;
    for (const std::string* seen : {&none, static_cast<const std::string*>(nullptr)}) {
        std::filesystem::remove(path);
        const Saved s = save_over(path, kRows, seen);
        ASSERT_TRUE(s.ok) << s.err;
        EXPECT_EQ(s.out.backup, nullptr);
        EXPECT_FALSE(s.out.changed);
        EXPECT_EQ(s.err, "");
        EXPECT_EQ(dir.names(), std::set<std::string>{"k.cfg"});
    }
}

// A keymap of 4 GiB, holes but for its last line: a load reads the first
// megabyte only and says so; a save keeps the whole file as the backup, by a
// second name of the same file (no copy of its gigabytes).
TEST(KeymapBackup, HugeFileIsKeptByAHardLink)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs sparse files and inode numbers, which this Windows test does not make";
#else
    TempDir dir;
    const std::string path = dir.file("huge.cfg");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const off_t size = off_t{4} << 30;
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, "END e\n", 6, size - 6), 6);
    close(fd);
    struct stat old_st {};
    ASSERT_EQ(stat(path.c_str(), &old_st), 0);
    const Load l = load(path);
    EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_PARTIAL);
    EXPECT_EQ(hx_keymap_load_report().text, nullptr);
    EXPECT_NE(l.err.find("'" + path + "' goes on past 1048576 bytes \u2014 the rest is not read"), std::string::npos)
        << l.err;
    const Saved s = save_over(path, kRows, nullptr);
    ASSERT_TRUE(s.ok) << s.err;
    EXPECT_EQ(s.err, kept_line(path, path + ".bak"));
    struct stat bak {};
    ASSERT_EQ(stat((path + ".bak").c_str(), &bak), 0);
    EXPECT_EQ(bak.st_ino, old_st.st_ino);
    EXPECT_EQ(bak.st_size, size);
    EXPECT_EQ(load(path).entries, kRows);
#endif
}

// The backup rule. A session loads the file (the load report's text is what
// it saw), then saves `rows` made from what it loaded; meanwhile another
// program may change the file. A file this library wrote, whose keys only
// were rebound (or a row added), gets no backup; anything else the save
// would drop gets the file kept as "k.cfg.bak", byte for byte: hand
// comments, a skipped line, a number's trailing characters, a repeated
// option, UTF-16 text, other line ends, rows that Reset Defaults or a
// deletion drops or changes, another program's save since the load.
struct RuleCase {
    const char* name;
    std::function<std::string()> at_load;                        // the file's bytes ("" for none)
    std::function<std::vector<Entry>(std::vector<Entry>)> rows;  // from the rows loaded
    std::function<void(const std::string& path)> meanwhile;      // null for nothing
    bool backup;
    bool changed;  // the file is not what the load saw
};

std::string utf16le(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::vector<Entry> with_defaults(std::vector<Entry>)
{
    return builtin_defaults();
}
std::vector<Entry> same(std::vector<Entry> rows)
{
    return rows;
}

std::vector<RuleCase> rule_cases()
{
    const auto lib = [] { return text_of(kRows); };
    std::vector<Entry> defaults_and_dup = builtin_defaults();
    defaults_and_dup.push_back({"LEFT", 'h', 0x0200, 0});
    std::vector<Entry> defaults_with_spec = builtin_defaults();
    defaults_with_spec[0].spec_off = 0x1234;
    return {
        {"KeysRebound", lib, rebound, nullptr, false, false},
        {"NothingChanged", lib, same, nullptr, false, false},
        {"RowAdded", lib,
         [](std::vector<Entry> r) {
             r.push_back({"NEW", 'n', 1, 0});
             return rebound(r);
         },
         nullptr, false, false},
        {"HandComment", [] { return "# my own note\n" + text_of(kRows); }, rebound, nullptr, true, false},
        {"SkippedLine", [] { return text_of(kRows) + "BOGUS nokey\n"; }, rebound, nullptr, true, false},
        {"TrailingCharactersOfANumber", [] { return text_of(kRows) + "EXTRA e key=0x10zz\n"; }, rebound, nullptr, true,
         false},
        {"RepeatedOption", [] { return text_of(kRows) + "TWICE t key=0x1 key=0x2\n"; }, rebound, nullptr, true, false},
        {"Utf16", [] { return utf16le(text_of(kRows)); }, rebound, nullptr, true, false},
        {"OtherLineEnds",
         [] {
             // CR LF where this system's library writes LF, LF where it writes CR LF
             const std::string lib_text = text_of(kRows);
             const bool crlf = lib_text.find("\r\n") != std::string::npos;
             std::string out;
             for (char c : lib_text) {
                 if (c == '\r' && crlf) continue;
                 out += c == '\n' && !crlf ? std::string("\r\n") : std::string(1, c);
             }
             return out;
         },
         rebound, nullptr, true, false},
        {"DuplicateRowDroppedByResetDefaults", [defaults_and_dup] { return text_of(defaults_and_dup); }, with_defaults,
         nullptr, true, false},
        {"OffsetDroppedByResetDefaults", [defaults_with_spec] { return text_of(defaults_with_spec); }, with_defaults,
         nullptr, true, false},
        {"FewerRows", lib,
         [](std::vector<Entry> r) {
             r.pop_back();
             return r;
         },
         nullptr, true, false},
        {"ButtonWordChanged", lib,
         [](std::vector<Entry> r) {
             r[1].key_val = 0x1;
             return r;
         },
         nullptr, true, false},
        {"AnotherProgramSavedSince", lib, rebound,
         [](const std::string& p) {
             write_file(p, text_of({{"JUMP", 'j', 0x8000, 0}}));
         },
         true, true},
        {"AnotherProgramRemovedIt", lib, rebound, [](const std::string& p) { std::filesystem::remove(p); }, false,
         false},
        {"CreatedWhereThereWasNone", [] { return std::string(); }, [](std::vector<Entry>) { return kRows; },
         [](const std::string& p) { write_file(p, "# theirs\nJUMP j\n"); }, true, true},
    };
}

class KeymapBackupRule : public ::testing::TestWithParam<RuleCase> {};

// First with HX_KEYMAP_SAVE_UNLESS_CHANGED, which refuses a changed file
// and writes nothing; then as a second Save does, without it. On the
// rename path and, with a second hard link, in place.
TEST_P(KeymapBackupRule, KeepsTheFileWhenTheSaveWouldDropSomething)
{
    const RuleCase& c = GetParam();
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "in place" : "rename path");
        TempDir dir;
        const std::string path = dir.file("k.cfg");
        const std::string bytes = c.at_load();
        if (!bytes.empty() || !c.meanwhile) write_file(path, bytes);
        if (linked && !bytes.empty()) {
            std::error_code e;
            std::filesystem::create_hard_link(path, dir.file("other.cfg"), e);
            ASSERT_FALSE(e) << e.message();
        }
        const std::string seen = bytes.empty() ? std::string() : seen_by_load(path);
        if (bytes.empty()) load(path);
        const std::vector<Entry> rows = c.rows(store_entries());
        if (c.meanwhile) c.meanwhile(path);
        const bool there = std::filesystem::exists(path);
        const std::string before = there ? read_file(path) : "";
        const std::set<std::string> names_before = dir.names();

        const Saved guarded = save_over(path, rows, &seen, HX_KEYMAP_SAVE_UNLESS_CHANGED);
        EXPECT_EQ(guarded.out.changed, c.changed);
        if (c.changed) {
            EXPECT_FALSE(guarded.ok);
            EXPECT_EQ(guarded.err, "hx_keymap_save: '" + path + "' changed on the disk\n");
            EXPECT_EQ(guarded.out.backup, nullptr);
            EXPECT_EQ(read_file(path), before);
            EXPECT_EQ(dir.names(), names_before);
        }
        const Saved s = c.changed ? save_over(path, rows, &seen) : guarded;
        ASSERT_TRUE(s.ok) << s.err;
        EXPECT_EQ(s.out.changed, c.changed);
        EXPECT_EQ(read_file(path), text_of(rows));
        EXPECT_EQ(s.text, read_file(path));
        std::set<std::string> names = names_before;
        names.insert("k.cfg");
        if (c.backup) {
            EXPECT_EQ(s.backup, path + ".bak");
            EXPECT_EQ(s.err, kept_line(path, path + ".bak"));
            EXPECT_TRUE(read_file(path + ".bak") == before) << "the backup is the file as it was";
            names.insert("k.cfg.bak");
        } else {
            EXPECT_EQ(s.backup, "");
            EXPECT_EQ(s.err, "");
        }
        EXPECT_EQ(dir.names(), names);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeymapBackupRule, ::testing::ValuesIn(rule_cases()),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// The editor's round trip: it saves with the text its load saw, then with the
// text each save hands back. A hand-written file is kept once, at the first
// save; later saves of rebound keys keep nothing and never call the file
// changed, until another program writes it.
TEST(KeymapSeenText, SavesHandBackWhatTheNextSaveComparesWith)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    const std::string hand = "# mine\n" + text_of(kRows);
    write_file(path, hand);
    std::string seen = seen_by_load(path);
    EXPECT_EQ(seen, hand);
    std::vector<Entry> rows = kRows;
    const SDL_Keycode keys[] = {'1', '2', '3', '4'};
    for (int round = 0; round < 4; ++round) {
        rows[static_cast<size_t>(round) % rows.size()].key = keys[round];
        const Saved s = save_over(path, rows, &seen, HX_KEYMAP_SAVE_UNLESS_CHANGED);
        ASSERT_TRUE(s.ok) << s.err;
        EXPECT_FALSE(s.out.changed);
        EXPECT_EQ(s.backup, round == 0 ? path + ".bak" : "") << "round " << round;
        EXPECT_EQ(s.text, read_file(path));
        seen = s.text;
    }
    EXPECT_EQ(read_file(path + ".bak"), hand);
    // the next load sees what the last save handed back
    EXPECT_EQ(seen_by_load(path), seen);

    write_file(path, read_file(path) + "EXTRA x\n");
    const Saved refused = save_over(path, rows, &seen, HX_KEYMAP_SAVE_UNLESS_CHANGED);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.out.changed);
    EXPECT_EQ(refused.out.text, nullptr);
    const Saved over = save_over(path, rows, &seen);
    ASSERT_TRUE(over.ok) << over.err;
    EXPECT_TRUE(over.out.changed);
    EXPECT_EQ(over.backup, path + ".bak.1");
    EXPECT_EQ(load(path + ".bak.1").entries.size(), kRows.size() + 1);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"k.cfg", "k.cfg.bak", "k.cfg.bak.1"}));
}

// Every call that returns bool refuses a null pointer or an empty path with
// false, touching nothing, saying nothing, and zeroing what it hands back.
TEST(KeymapNullArguments, AreRefusedWithFalse)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    write_file(path, kOld);
    const char* p = path.c_str();
    const KeyMapEntry one[] = {{"A", 'a', 1, 0}};
    HXKeymapSaved saved{};
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"save(null path)", [&] { return hx_keymap_save(nullptr, one, 1); }},
        {"save(empty path)", [&] { return hx_keymap_save("", one, 1); }},
        {"save(null entries)", [&] { return hx_keymap_save(p, nullptr, 1); }},
        {"save_over(null path)", [&] { return hx_keymap_save_over(nullptr, one, 1, "", 0, 0, &saved); }},
        {"save_over(null entries)", [&] { return hx_keymap_save_over(p, nullptr, 1, "", 0, 0, &saved); }},
    };
    for (const auto& [name, call] : calls) {
        saved.backup = "stale";
        saved.changed = true;
        StderrCapture cap;
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(cap.text(), "") << name;
        if (std::string(name).rfind("save_over", 0) == 0) {
            EXPECT_EQ(saved.backup, nullptr) << name;
            EXPECT_FALSE(saved.changed) << name;
        }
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
        for (const std::string& line : split_lines(cap.text())) {
            EXPECT_EQ(line.rfind("hx_keymap_save: ", 0), 0u) << line;
            EXPECT_NE(line.find("'" + shown + "'"), std::string::npos) << line;
        }
        EXPECT_EQ(cap.text().back(), '\n');
    }
}

#ifdef _WIN32
// A named pipe and the null device (which "aux.cfg" and "nul" name in any
// directory as well) are not regular files: a load refuses them at once as
// unreadable, since a read of a pipe or a serial port can wait for ever,
// and the store holds the defaults.
TEST(KeymapLoadWindows, NamedPipesAndDevicesAreRefused)
{
    const std::wstring name = L"\\\\.\\pipe\\halcyra_keymap_" + std::to_wstring(GetCurrentProcessId());
    HANDLE server =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);  // listening; a client's open connects without waiting
    const std::string path(name.begin(), name.end());
    TempDir dir;
    for (const std::string& p : {path, dir.file("nul"), dir.file("aux.cfg")}) {
        const Load l = load(p);
        EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_UNREADABLE) << p;
        EXPECT_TRUE(hx_keymap_load_report().defaults_used) << p;
        EXPECT_EQ(l.entries, builtin_defaults()) << p;
    }
    CloseHandle(server);
}
#endif

}  // namespace
