// Saves and loads as processes of their own (keymap_save_tool): two loops
// of saves side by side and a save held mid-way while a second starts;
// another local user who opens and locks every new file; a full disk, a
// file-size limit and a directory the saver may not write; fsync failing on
// the in-place path; a save killed at every system call it makes; loads
// during a held save, of files that are not regular, and cut by a read
// error; root's saves of another user's files and links. The faults come
// from strace's injection and from real users and filesystems.
#include "faults_support.h"

#include "hx_keymap.h"

#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <dirent.h>
#include <mutex>
#include <thread>

namespace {

using namespace faults;

const std::string kTool = KEYMAP_SAVE_TOOL;

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct ToolRun {
    int status = -1;  // as waitpid gives it
    std::string out;
    std::string err;
    bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Starts `argv` with its output streams in files of `scratch`; returns its id.
pid_t start(std::vector<std::string> argv, const std::string& out, const std::string& err)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        if (argv[0] == "strace") {
            // LeakSanitizer cannot work in a traced process; the rest of a
            // sanitizer build's checks still do
            const char* asan = std::getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
        }
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

ToolRun run(const std::vector<std::string>& argv)
{
    TempDir scratch;
    ToolRun r;
    r.status = wait_for(start(argv, scratch.file("out"), scratch.file("err")));
    r.out = read_file(scratch.file("out"));
    r.err = read_file(scratch.file("err"));
    return r;
}

std::string strace_missing()
{
    static const std::string why =
        run_quietly({"strace", "-o", "/dev/null", "true"}) ? "" : "needs strace (Debian package strace) that can trace";
    return why;
}

// What the tool writes for COUNT entries named TAG_i.
std::string tool_text(int count, const std::string& tag)
{
    TempDir scratch;
    const ToolRun r = run({kTool, scratch.file("k.cfg"), std::to_string(count), tag});
    EXPECT_TRUE(r.exited_ok()) << r.err;
    return read_file(scratch.file("k.cfg"));
}

// The bytes of the file and of each of its backups.
std::set<std::string> kept_bytes(const TempDir& dir, const std::string& name)
{
    std::set<std::string> out;
    for (const std::string& n : dir.names()) {
        if (n == name || n.rfind(name + ".bak", 0) == 0) out.insert(read_file(dir.file(n)));
    }
    return out;
}

// A system call of a traced run: its name and which call of that name it is
// in the process, counted from 1, as strace's "when=" counts.
struct Call {
    std::string name;
    int nth;
};

// The calls that `argv` (the tool) makes after its mark, by tracing a run.
std::vector<Call> calls_after_mark(const std::vector<std::string>& argv)
{
    TempDir scratch;
    std::vector<std::string> traced = {"strace", "-qq", "-o", scratch.file("trace"), "--"};
    traced.insert(traced.end(), argv.begin(), argv.end());
    run(traced);
    std::map<std::string, int> seen;
    std::vector<Call> calls;
    bool marked = false;
    for (const std::string& line : split_lines(read_file(scratch.file("trace")))) {
        const size_t paren = line.find('(');
        if (paren == std::string::npos || line[0] == '+' || line[0] == '-') continue;
        const std::string name = line.substr(0, paren);
        const int nth = ++seen[name];
        if (marked) calls.push_back({name, nth});
        if (name == "access" && line.find("the save starts here") != std::string::npos) marked = true;
    }
    return calls;
}

// ---- two saves at once ------------------------------------------------------

// Two loops of saves that each keep the old file: every save that said it
// succeeded has its bytes in the file or in one of its backups.
TEST(SaveProcesses, TwoLoopsOfSavesLoseNoSave)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    write_file(path, tool_text(3, "FIRST"));
    constexpr int kSaves = 25;
    std::vector<pid_t> loops;
    TempDir logs;
    for (const char* side : {"A", "B"}) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            std::string succeeded;
            for (int i = 0; i < kSaves; ++i) {
                const std::string tag = std::string(side) + std::to_string(i);
                const pid_t one = start({kTool, path, "3", tag, "keep"}, "/dev/null", "/dev/null");
                const int status = wait_for(one);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) succeeded += tag + "\n";
            }
            write_file(logs.file(side), succeeded);
            _exit(0);
        }
        loops.push_back(pid);
    }
    for (const pid_t pid : loops) wait_for(pid);
    const std::set<std::string> kept = kept_bytes(dir, "k.cfg");
    int succeeded = 0;
    for (const char* side : {"A", "B"}) {
        for (const std::string& tag : split_lines(read_file(logs.file(side)))) {
            ++succeeded;
            EXPECT_EQ(kept.count(tool_text(3, tag)), 1u) << "the bytes of save " << tag << " are nowhere";
        }
    }
    EXPECT_GT(succeeded, 0);
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

// Waits until `path` exists, at most 10 s; whether it came.
bool appears(const std::string& path)
{
    const auto t = Clock::now();
    while (!std::filesystem::exists(path)) {
        if (ms_since(t) > 10000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Save A, keeping a backup, is held at its rename; save B, keeping one too,
// starts meanwhile and waits for A's lock. Held 0.6 s: both succeed, B's
// bytes are the file's and A's are B's backup. Held 1.5 s, longer than a
// save waits: B gives up naming the lock, and A's bytes are the file's.
struct Held {
    const char* name;
    int hold_ms;
    bool second_saves;
};

class SaveHeldAtItsRename : public ::testing::TestWithParam<Held> {};

TEST_P(SaveHeldAtItsRename, WhileASecondStartsLosesNeither)
{
    if (const std::string why = strace_missing(); !why.empty()) {
        FAULTS_NEED(why);
    }
    const Held& c = GetParam();
    TempDir dir;
    TempDir scratch;
    const std::string path = dir.file("k.cfg");
    write_file(path, tool_text(3, "FIRST"));
    const pid_t a =
        start({"strace", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
               "inject=rename:delay_enter=" + std::to_string(c.hold_ms * 1000), "--", kTool, path, "3", "A", "keep"},
              scratch.file("a.out"), scratch.file("a.err"));
    ASSERT_TRUE(appears(path + ".lock"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ToolRun b = run({kTool, path, "3", "B", "keep"});
    const int a_status = wait_for(a);
    EXPECT_TRUE(WIFEXITED(a_status) && WEXITSTATUS(a_status) == 0) << read_file(scratch.file("a.err"));
    const std::set<std::string> kept = kept_bytes(dir, "k.cfg");
    EXPECT_EQ(kept.count(tool_text(3, "A")), 1u) << "A's bytes are nowhere";
    EXPECT_EQ(kept.count(tool_text(3, "FIRST")), 1u);
    if (c.second_saves) {
        EXPECT_TRUE(b.exited_ok()) << b.err;
        EXPECT_EQ(read_file(path), tool_text(3, "B"));
    } else {
        EXPECT_FALSE(b.exited_ok());
        EXPECT_EQ(b.err,
                  "hx_keymap_save: cannot write '" + path + "': '" + path + ".lock' is held by another program\n");
        EXPECT_EQ(read_file(path), tool_text(3, "A"));
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveHeldAtItsRename,
                         ::testing::Values(Held{"Briefly", 600, true}, Held{"LongerThanASaveWaits", 1500, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- another local user -----------------------------------------------------

// A local user of its own for these tests; its id, or -1 with *why.
uid_t hostile_user(std::string* why)
{
    if (geteuid() != 0) {
        *why = "needs root to add a local user";
        return static_cast<uid_t>(-1);
    }
    const char* name = "hxkeymaphostile";
    if (!getpwnam(name)) run_quietly({"useradd", "--system", "--no-create-home", "--shell", "/bin/false", name});
    const passwd* pw = getpwnam(name);
    if (!pw) {
        *why = "useradd failed (Debian package passwd)";
        return static_cast<uid_t>(-1);
    }
    return pw->pw_uid;
}

// As that user, opens and share-locks every file that appears in `dir`,
// holding them, until killed.
pid_t start_hostile(uid_t uid, const std::string& dir)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
        std::deque<int> held;
        for (;;) {
            DIR* d = opendir(dir.c_str());
            if (!d) _exit(4);
            while (dirent* e = readdir(d)) {
                const int fd = open((dir + "/" + e->d_name).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
                if (fd < 0) continue;
                flock(fd, LOCK_SH | LOCK_NB);
                held.push_back(fd);
                if (held.size() > 500) {
                    close(held.front());
                    held.pop_front();
                }
            }
            closedir(d);
        }
    }
    return pid;
}

// In a mode-1777 directory, as nobody, 30 saves while the other user opens
// and locks every new file: each ends within 2.5 s and succeeds. A lock file
// that the other user made beforehand makes a save give up within the same
// bound, naming it, with the file untouched.
TEST(SaveProcesses, AnotherUserCannotHangASave)
{
    std::string why;
    const uid_t uid = hostile_user(&why);
    if (!why.empty()) {
        FAULTS_NEED(why);
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const std::string path = dir.file("k.cfg");
    const pid_t hostile = start_hostile(uid, dir.path());
    const ChildResult r = run_unprivileged([&]() -> std::string {
        std::string report;
        std::deque<std::string> names;
        for (int i = 0; i < 30; ++i) {
            names.push_back("S" + std::to_string(i));
            const KeyMapEntry e[] = {{names.back().c_str(), 'a', 1, 0}, {"X", 'x', 2, 0}};
            const auto t = Clock::now();
            StderrCapture cap;
            const bool ok = hx_keymap_save_over(path.c_str(), e, 2, i % 2 ? "" : nullptr, 0, 0, nullptr);
            report += std::to_string(ms_since(t)) + " " + (ok ? "ok" : "failed: " + cap.text()) + "\n";
        }
        return report;
    });
    kill(hostile, SIGKILL);
    wait_for(hostile);
    ASSERT_TRUE(r.ok) << r.how;
    for (const std::string& line : split_lines(r.payload)) {
        EXPECT_LT(std::stol(line), 2500) << line;
        EXPECT_NE(line.find(" ok"), std::string::npos) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));

    const std::string before = read_file(path);
    const ChildResult made = test_support::run_in_child([&]() -> std::string {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return "cannot become the user";
        write_file(path + ".lock", "");
        return "";
    });
    ASSERT_TRUE(made.ok && made.payload.empty()) << made.how << made.payload;
    const ChildResult blocked = run_unprivileged([&]() -> std::string {
        const KeyMapEntry e[] = {{"S", 'a', 1, 0}};
        const auto t = Clock::now();
        StderrCapture cap;
        const bool ok = hx_keymap_save(path.c_str(), e, 1);
        return std::to_string(ms_since(t)) + "|" + (ok ? "ok" : cap.text());
    });
    ASSERT_TRUE(blocked.ok) << blocked.how;
    EXPECT_LT(std::stol(blocked.payload), 2500) << blocked.payload;
    EXPECT_EQ(blocked.payload.substr(blocked.payload.find('|') + 1),
              "hx_keymap_save: cannot write '" + path + "': '" + path + ".lock' is held by another program\n");
    EXPECT_EQ(read_file(path), before);
}

// ---- saves that fail: the old bytes stay --------------------------------------

const std::string kOldFile =
    "# the user's own keymap\nJUMP       SPACE      key=0x8000\nFIRE       LCTRL      key=0x4000\n";

struct Refusal {
    const char* name;
    int reason;  // errno
};

class SaveRefusedByTheSystem : public ::testing::TestWithParam<Refusal> {};

// `count` entries saved in a child of this process: as nobody where
// `unprivileged`, with a file-size limit of `fsize` bytes (SIGXFSZ ignored)
// where not 0. Returns what it said, "" when it succeeded.
std::string save_in_child(const std::string& path, int count, bool unprivileged, rlim_t fsize)
{
    const auto body = [&]() -> std::string {
        if (fsize) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{fsize, fsize};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
        }
        std::deque<std::string> names;
        std::vector<KeyMapEntry> e;
        for (int i = 0; i < count; ++i) {
            names.push_back("ACTION_" + std::to_string(i));
            e.push_back({names.back().c_str(), 'a', 0x8000, 0});
        }
        StderrCapture cap;
        return hx_keymap_save(path.c_str(), e.data(), e.size()) ? "" : cap.text();
    };
    const ChildResult r = unprivileged ? run_unprivileged(body) : test_support::run_in_child(body);
    return r.ok ? r.payload : "child failed: " + r.how;
}

// Each on the rename path and, with a second hard link, in place: the save
// fails with the system's reason and the path, and the old file is there
// byte for byte (or, where the in-place write could not be undone, whole in
// the backup the message names).
TEST_P(SaveRefusedByTheSystem, KeepsTheOldBytes)
{
    const Refusal& c = GetParam();
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "in place" : "rename path");
        std::unique_ptr<ScratchFs> fs;
        TempDir plain;
        std::string dir = plain.path();
        if (c.reason == ENOSPC) {
            fs = std::make_unique<ScratchFs>(64 * 1024);
            if (!fs->unavailable().empty()) {
                FAULTS_NEED(fs->unavailable());
            }
            dir = fs->path();
        }
        const std::string path = dir + "/k.cfg";
        write_file(path, kOldFile);
        if (linked) {
            ASSERT_EQ(link(path.c_str(), (dir + "/other.cfg").c_str()), 0);
        }
        std::string err;
        if (c.reason == ENOSPC) {
            fs->fill();
            err = save_in_child(path, 3000, false, 0);
        } else if (c.reason == EFBIG) {
            err = save_in_child(path, 3000, false, 8192);
        } else {
            if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to nobody";
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
            ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
            err = save_in_child(path, 3000, true, 0);
            chmod(dir.c_str(), 0700);
        }
        EXPECT_NE(err, "") << "the save succeeded";
        EXPECT_NE(err.find(std::strerror(c.reason)), std::string::npos) << err;
        EXPECT_NE(err.find("'" + path + "'"), std::string::npos) << err;
        EXPECT_EQ(err.rfind("hx_keymap_save: ", 0), 0u) << err;
        const std::string now = read_file(path);
        if (now != kOldFile) {
            const size_t at = err.find("is kept as '");
            ASSERT_NE(at, std::string::npos) << "the old bytes are lost: " << err;
            EXPECT_EQ(read_file(err.substr(at + 12, err.find('\'', at + 12) - at - 12)), kOldFile);
        }
        EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
        if (linked) {
            EXPECT_EQ(read_file(dir + "/other.cfg"), now);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveRefusedByTheSystem,
                         ::testing::Values(Refusal{"FullDisk", ENOSPC}, Refusal{"FileSizeLimit", EFBIG},
                                           Refusal{"DirectoryNotWritable", EACCES}),
                         [](const auto& info) { return std::string(info.param.name); });

// No backup can be made (the directory takes no new file) and the disk is
// full: the first save writes nothing and says why; the second, let go
// without a backup, writes in place, fails as the file grows, and puts the
// old bytes back from memory.
TEST(SaveProcesses, WriteWithoutABackupThatFailsPutsTheOldBytesBack)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs and to be nobody";
    ScratchFs fs(64 * 1024);
    if (!fs.unavailable().empty()) {
        FAULTS_NEED(fs.unavailable());
    }
    const std::string path = fs.file("k.cfg");
    write_file(path, kOldFile);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    fs.fill();
    ASSERT_EQ(chmod(fs.path().c_str(), 0555), 0);
    const ChildResult r = run_unprivileged([&]() -> std::string {
        std::deque<std::string> names;
        std::vector<KeyMapEntry> e;
        for (int i = 0; i < 3000; ++i) {
            names.push_back("ACTION_" + std::to_string(i));
            e.push_back({names.back().c_str(), 'a', 0x8000, 0});
        }
        std::string out;
        for (const unsigned flags : {0u, unsigned{HX_KEYMAP_SAVE_WITHOUT_BACKUP}}) {
            HXKeymapSaved saved{};
            StderrCapture cap;
            const bool ok = hx_keymap_save_over(path.c_str(), e.data(), e.size(), nullptr, 0, flags, &saved);
            out += std::string(ok ? "ok" : "failed") + (saved.backup_failed ? " backup_failed" : "") + ": " +
                   cap.text() + (read_file(path) == kOldFile ? "old bytes\n" : "changed\n");
        }
        return out;
    });
    chmod(fs.path().c_str(), 0755);
    ASSERT_TRUE(r.ok) << r.how;
    EXPECT_EQ(r.payload, "failed backup_failed: hx_keymap_save: cannot keep a backup of '" + path +
                             "': " + std::strerror(EACCES) + "\nold bytes\nfailed: hx_keymap_save: cannot write '" +
                             path + "': " + std::strerror(ENOSPC) + "\nold bytes\n");
    EXPECT_EQ(read_file(path), kOldFile);
    EXPECT_EQ(fs.names(), (std::set<std::string>{"filler", "k.cfg"}));
}

// A hard-linked file with a hole in it, saved in place; the flush of the file
// fails with EIO (the second fsync: the first flushes the copy of the old
// bytes). The old bytes come back exactly, zeros where the hole was, under
// both names, and nothing is left beside them.
TEST(SaveProcesses, FlushFailingInPlacePutsTheOldBytesBack)
{
    if (const std::string why = strace_missing(); !why.empty()) {
        FAULTS_NEED(why);
    }
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "OLD o\n", 6, 0), 6);
        ASSERT_EQ(pwrite(fd, "END e\n", 6, 20000), 6);
        close(fd);
    }
    const std::string old_bytes = read_file(path);
    ASSERT_EQ(link(path.c_str(), dir.file("other.cfg").c_str()), 0);
    const ToolRun r = run({"strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                           "inject=fsync:error=EIO:when=2", "--", kTool, path, "50", "NEW"});
    EXPECT_FALSE(r.exited_ok());
    EXPECT_EQ(r.err, "hx_keymap_save: cannot write '" + path + "': " + std::strerror(EIO) + "\n");
    EXPECT_TRUE(read_file(path) == old_bytes) << "the old bytes are not back";
    EXPECT_TRUE(read_file(dir.file("other.cfg")) == old_bytes);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"k.cfg", "other.cfg"}));
}

// ---- killed at every system call -------------------------------------------------

// Up to `most` of `calls`, evenly spread, first and last included.
std::vector<Call> spread(const std::vector<Call>& calls, size_t most)
{
    if (calls.size() <= most) return calls;
    std::vector<Call> out;
    for (size_t i = 0; i < most; ++i) out.push_back(calls[i * (calls.size() - 1) / (most - 1)]);
    return out;
}

// The save of 40 entries, keeping a backup, is killed at a system call after
// its mark (the old file: 2 entries of the library's); then a second save is
// killed at the same call over what the first left. After each: on the
// rename path the file is old or new whole; in place (a second hard link)
// it is, or the old bytes are whole in a backup. Then a save of 2 other
// entries succeeds, the file holds exactly its bytes, and no lock is left.
class SaveKilled : public ::testing::TestWithParam<bool> {};

TEST_P(SaveKilled, AtEverySystemCallLeavesTheFileWholeAndNothingThatBlocks)
{
    if (const std::string why = strace_missing(); !why.empty()) {
        FAULTS_NEED(why);
    }
    const bool linked = GetParam();
    const std::string old_bytes = tool_text(2, "OLD");
    const std::string new_bytes = tool_text(40, "NEW");
    const std::string fin_bytes = tool_text(2, "FIN");
    std::vector<Call> calls;
    {
        TempDir dir;
        write_file(dir.file("k.cfg"), old_bytes);
        if (linked) {
            ASSERT_EQ(link(dir.file("k.cfg").c_str(), dir.file("other.cfg").c_str()), 0);
        }
        calls = calls_after_mark({kTool, dir.file("k.cfg"), "40", "NEW", "keep"});
    }
    ASSERT_GT(calls.size(), 5u);
    const std::vector<Call> points = spread(calls, 60);
    std::mutex m;
    std::vector<std::string> failures;
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i; (i = next++) < points.size();) {
            const Call& c = points[i];
            const std::string where = c.name + " #" + std::to_string(c.nth);
            TempDir dir;
            const std::string path = dir.file("k.cfg");
            write_file(path, old_bytes);
            if (linked && link(path.c_str(), dir.file("other.cfg").c_str()) != 0) continue;
            std::string trouble;
            for (int kill_round = 0; kill_round < 2 && trouble.empty(); ++kill_round) {
                run({"strace", "-qq", "-o", "/dev/null", "-e",
                     "inject=" + c.name + ":signal=KILL:when=" + std::to_string(c.nth), "--", kTool, path, "40", "NEW",
                     "keep"});
                const std::string now = std::filesystem::exists(path) ? read_file(path) : "<no file>";
                const bool whole = now == old_bytes || now == new_bytes;
                if (!whole && !(linked && kept_bytes(dir, "k.cfg").count(old_bytes))) {
                    trouble = "kill " + std::to_string(kill_round + 1) + ": the file holds " +
                              std::to_string(now.size()) + " bytes, neither old nor new";
                }
            }
            if (trouble.empty()) {
                const ToolRun fin = run({kTool, path, "2", "FIN"});
                if (!fin.exited_ok()) {
                    trouble = "the save after the kills failed: " + fin.err;
                } else if (read_file(path) != fin_bytes) {
                    trouble = "the save after the kills left " + std::to_string(read_file(path).size()) +
                              " bytes, not its own " + std::to_string(fin_bytes.size());
                } else if (std::filesystem::exists(path + ".lock")) {
                    trouble = "a lock is left after the save that followed the kills";
                }
            }
            if (!trouble.empty()) {
                std::lock_guard<std::mutex> g(m);
                failures.push_back(where + ": " + trouble);
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveKilled, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "InPlace" : "RenamePath"); });

// ---- loads ------------------------------------------------------------------------

// A load while another process's save is held at its rename for 1.5 s: it
// waits about a second, then reads the file as it is and says so.
TEST(LoadProcesses, LoadDuringAHeldSaveWaitsAboutASecond)
{
    if (const std::string why = strace_missing(); !why.empty()) {
        FAULTS_NEED(why);
    }
    TempDir dir;
    TempDir scratch;
    const std::string path = dir.file("k.cfg");
    write_file(path, tool_text(3, "FIRST"));
    const pid_t saver = start({"strace", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                               "inject=rename:delay_enter=1500000", "--", kTool, path, "3", "SECOND"},
                              scratch.file("out"), scratch.file("err"));
    ASSERT_TRUE(appears(path + ".lock"));
    const auto t = Clock::now();
    StderrCapture cap;
    hx_keymap_load(path.c_str());
    const std::string err = cap.text();
    const long waited = ms_since(t);
    const int status = wait_for(saver);
    EXPECT_LT(waited, 3000);
    EXPECT_EQ(split_lines(err).at(0),
              "hx_keymap: another program kept '" + path + "' locked for over 1000 ms \u2014 read as it is");
    EXPECT_TRUE(hx_keymap_load_report().lock_held);
    EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_READ);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(scratch.file("err"));
    EXPECT_EQ(read_file(path), tool_text(3, "SECOND"));
}

// A FIFO nobody writes, one a writer holds open and sends nothing through,
// /dev/zero and a directory as the keymap: each load ends within 3 s,
// refusing the path, and the store holds the defaults.
TEST(LoadProcesses, NonRegularFilesNeverHoldALoad)
{
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(dir.file("held_fifo").c_str(), 0644), 0);
    const int reader = open(dir.file("held_fifo").c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = open(dir.file("held_fifo").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    std::filesystem::create_directory(dir.file("d"));
    for (const std::string& path : {dir.file("fifo"), dir.file("held_fifo"), std::string("/dev/zero"), dir.file("d")}) {
        const ChildResult r = test_support::run_in_child([&]() -> std::string {
            const auto t = Clock::now();
            StderrCapture cap;
            hx_keymap_load(path.c_str());
            const HXKeymapLoadReport rep = hx_keymap_load_report();
            return std::to_string(ms_since(t)) + "|" + std::to_string(rep.file) + std::to_string(rep.defaults_used) +
                   "|" + cap.text();
        });
        ASSERT_TRUE(r.ok) << path << ": " << r.how;
        EXPECT_LT(std::stol(r.payload), 3000) << path;
        const std::string rest = r.payload.substr(r.payload.find('|') + 1);
        EXPECT_EQ(rest.substr(0, 3), std::to_string(HX_KEYMAP_FILE_UNREADABLE) + "1|") << path << ": " << rest;
        EXPECT_NE(rest.find("hx_keymap: cannot open '" + path + "': "), std::string::npos) << rest;
    }
    close(writer);
    close(reader);
}

// The second read of a 3000-line keymap fails with EIO: the lines read
// before it load exactly as written, the line the error cut is not parsed,
// and the load says why.
TEST(LoadProcesses, ReadErrorPartwayNeverParsesTheHalfLine)
{
    if (const std::string why = strace_missing(); !why.empty()) {
        FAULTS_NEED(why);
    }
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += "ACTION_" + std::to_string(i) + " a key=0x1234\n";
    write_file(path, bytes);
    int nth = 0;
    for (const Call& c : calls_after_mark({kTool, "load", path})) {
        if (c.name == "pread64" || c.name == "read") {
            nth = c.nth + 1;
            const ToolRun r =
                run({"strace", "-qq", "-o", "/dev/null", "-e",
                     "inject=" + c.name + ":error=EIO:when=" + std::to_string(nth), "--", kTool, "load", path});
            ASSERT_TRUE(r.exited_ok()) << r.err;
            const std::vector<std::string> names = split_lines(r.out);
            ASSERT_GT(names.size(), 0u);
            ASSERT_LT(names.size(), 3000u);
            for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i], "ACTION_" + std::to_string(i));
            EXPECT_NE(r.err.find("hx_keymap: cannot read '" + path + "': " + std::strerror(EIO)), std::string::npos)
                << r.err;
            break;
        }
    }
    ASSERT_GT(nth, 0) << "the load read nothing";
}

// ---- other users' files -------------------------------------------------------------

// Root saves a hard-linked keymap of nobody's (in place, a backup kept):
// nothing it leaves blocks nobody's next saves, which succeed.
TEST(SaveProcesses, RootsSaveOfAnotherUsersHardLinkedFileLeavesNothingThatBlocks)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    write_file(path, kOldFile);
    ASSERT_EQ(link(path.c_str(), dir.file("other.cfg").c_str()), 0);
    ASSERT_EQ(chown(path.c_str(), test_support::NOBODY, test_support::NOBODY), 0);
    ASSERT_EQ(chown(dir.path().c_str(), test_support::NOBODY, test_support::NOBODY), 0);
    const KeyMapEntry root_e[] = {{"ROOT", 'r', 1, 0}};
    {
        StderrCapture cap;
        ASSERT_TRUE(hx_keymap_save(path.c_str(), root_e, 1)) << cap.text();
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, test_support::NOBODY);
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    const ChildResult r = run_unprivileged([&]() -> std::string {
        std::string out;
        for (const char* name : {"USER_A", "USER_B"}) {
            const KeyMapEntry e[] = {{name, 'u', 1, 0}};
            StderrCapture cap;
            out += hx_keymap_save(path.c_str(), e, 1) ? "ok\n" : cap.text();
        }
        return out;
    });
    ASSERT_TRUE(r.ok) << r.how;
    EXPECT_EQ(r.payload, "ok\nok\n");
    StderrCapture quiet;
    hx_keymap_load(path.c_str());
    EXPECT_EQ(hx_keymap_action_to_sdl("USER_B"), 'u');
    EXPECT_EQ(read_file(dir.file("other.cfg")), read_file(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

// Root's save of nobody's keymap, in nobody's directory, killed just after
// it made its lock: nobody's next load does not wait for a save that is not
// running, and nobody's next save takes over what the killed save left, as it
// would its own, and succeeds.
TEST(SaveProcesses, RootsKilledSaveLeavesNothingThatBlocksTheOwner)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (const std::string why = strace_missing(); !why.empty()) {
        FAULTS_NEED(why);
    }
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    write_file(path, tool_text(2, "OLD"));
    ASSERT_EQ(chown(path.c_str(), test_support::NOBODY, test_support::NOBODY), 0);
    ASSERT_EQ(chown(dir.path().c_str(), test_support::NOBODY, test_support::NOBODY), 0);
    run({"strace", "-qq", "-o", "/dev/null", "-e", "inject=flock:signal=KILL:when=1", "--", kTool, path, "2", "ROOT"});
    ASSERT_TRUE(std::filesystem::exists(path + ".lock")) << "the kill came before the lock was made";
    EXPECT_EQ(read_file(path), tool_text(2, "OLD"));
    const ChildResult r = run_unprivileged([&]() -> std::string {
        std::string out;
        {
            StderrCapture cap;
            hx_keymap_load(path.c_str());
            out += (hx_keymap_load_report().lock_held ? "load waited: " + cap.text() : std::string("load read")) + "|";
        }
        const KeyMapEntry e[] = {{"OLD_0", 'b', 0x8000, 0}, {"OLD_1", 'b', 0x8000, 0}};
        StderrCapture cap;
        return out + (hx_keymap_save(path.c_str(), e, 2) ? "ok" : cap.text());
    });
    ASSERT_TRUE(r.ok) << r.how;
    EXPECT_EQ(r.payload, "load read|ok");
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

// With fs.protected_symlinks=1 (set here), the kernel refuses root a link
// of nobody's that ends a path in a sticky directory of root's, and follows
// one that names a directory on the way. A save and a load do as opening
// the path does: through the file link both fail with the kernel's reason
// and its target stays as it was; through the directory link they reach the
// file opening reaches, and the save writes that file and leaves no lock.
TEST(SaveProcesses, OtherUsersLinksInAStickyDirectoryFollowTheKernelsRule)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set fs.protected_symlinks and to be another user";
    const std::string knob = "/proc/sys/fs/protected_symlinks";
    const std::string was = read_file(knob);
    {
        std::ofstream set(knob);
        set << "1\n";
    }
    if (read_file(knob) != "1\n") GTEST_SKIP() << "cannot set fs.protected_symlinks here";
    TempDir sticky;
    TempDir elsewhere;
    ASSERT_EQ(chmod(sticky.path().c_str(), 01777), 0);
    write_file(elsewhere.file("real.cfg"), kOldFile);
    std::filesystem::create_directory(elsewhere.file("realdir"));
    const std::string rows = tool_text(1, "ROOT");
    const std::string old_rows = tool_text(1, "OLD");
    write_file(elsewhere.file("realdir/k.cfg"), old_rows);
    const ChildResult made = run_unprivileged([&]() -> std::string {
        if (symlink(elsewhere.file("real.cfg").c_str(), sticky.file("k.cfg").c_str()) != 0) return "symlink failed";
        if (symlink(elsewhere.file("realdir").c_str(), sticky.file("sub").c_str()) != 0) return "symlink failed";
        return "";
    });
    bool checked = false;
    if (made.ok && made.payload.empty()) {
        checked = true;
        const KeyMapEntry e[] = {{"ROOT_0", 'a', 0x8000, 0}};
        const std::string file_link = sticky.file("k.cfg");
        EXPECT_NE(access(file_link.c_str(), F_OK), 0) << "the kernel lets root follow the link";
        {
            StderrCapture cap;
            EXPECT_FALSE(hx_keymap_save(file_link.c_str(), e, 1));
            EXPECT_EQ(cap.text(), "hx_keymap_save: '" + file_link + "': " + std::strerror(EACCES) +
                                      "\nhx_keymap_save: cannot open '" + file_link + "' for writing\n");
        }
        {
            StderrCapture cap;
            hx_keymap_load(file_link.c_str());
            EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_UNREADABLE) << cap.text();
            EXPECT_NE(cap.text().find("cannot open '" + file_link + "': " + std::strerror(EACCES)), std::string::npos)
                << cap.text();
        }
        EXPECT_EQ(read_file(elsewhere.file("real.cfg")), kOldFile);
        EXPECT_EQ(elsewhere.names(), (std::set<std::string>{"real.cfg", "realdir"}));

        const std::string through_dir = sticky.file("sub/k.cfg");
        {
            StderrCapture cap;
            EXPECT_TRUE(hx_keymap_save(through_dir.c_str(), e, 1)) << cap.text();
        }
        EXPECT_EQ(read_file(elsewhere.file("realdir/k.cfg")), rows);
        EXPECT_EQ(read_file(elsewhere.file("realdir/k.cfg.bak")), old_rows);
        EXPECT_FALSE(std::filesystem::exists(elsewhere.file("realdir/k.cfg.lock")));
        StderrCapture quiet;
        hx_keymap_load(through_dir.c_str());
        EXPECT_EQ(hx_keymap_action_to_sdl("ROOT_0"), 'a');
    }
    {
        std::ofstream restore(knob);
        restore << was;
    }
    ASSERT_TRUE(checked) << made.how << made.payload;
}

}  // namespace
