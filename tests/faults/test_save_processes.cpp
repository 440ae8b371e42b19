// Saves and loads as real processes: a save into the file itself killed at
// chosen system calls (strace's fault injection), a save killed between
// naming its new file and renaming it, saves without /proc, loads beside
// two saves that write into the same file, and loads of pipes whose writer
// sends nothing, by the library and by the editor.
#include "faults_support.h"

#include "hx_keymap.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <thread>

namespace {

using namespace faults;
using test_support::ChildResult;
using test_support::run_in_child;

const std::string kSaveTool = SAVE_TOOL;
const std::string kEditor = EDITOR_BINARY;

// `count` entries named TAG_0, TAG_1, ..., as keymap_save_tool writes them.
struct Entries {
    Entries(size_t count, const std::string& tag)
    {
        for (size_t i = 0; i < count; ++i) {
            names.push_back(tag + "_" + std::to_string(i));
            list.push_back({names.back().c_str(), 'a', 0x8000, 0});
        }
    }
    std::deque<std::string> names;  // deque: the entries point into it
    std::vector<KeyMapEntry> list;
};

bool save(const std::string& path, const Entries& e)
{
    StderrCapture quiet;
    return hx_keymap_save(path.c_str(), e.list.data(), e.list.size());
}

// What a load printed, and its report.
struct Loaded {
    std::string err;
    HXKeymapLoadReport report;
};

Loaded load(const std::string& path)
{
    StderrCapture cap;
    hx_keymap_load(path.c_str());
    return {cap.text(), hx_keymap_load_report()};
}

// Why strace cannot run here, or "".
std::string strace_unavailable()
{
    return run_quietly({"strace", "-o", "/dev/null", "true"}) ? "" : "strace is missing or cannot trace";
}

// Runs keymap_save_tool (with `keep`: keeping a backup) under strace,
// which kills it with SIGKILL at its `nth` call of `syscall`. Returns
// whether it was so killed; false when it ran to its end.
bool save_killed_at(const std::string& syscall, int nth, const std::string& path, size_t count, const std::string& tag,
                    bool keep = false)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string inject = "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(nth);
        execlp("strace", "strace", "-o", "/dev/null", "-e", ("trace=" + syscall).c_str(), "-e", inject.c_str(),
               kSaveTool.c_str(), path.c_str(), std::to_string(count).c_str(), tag.c_str(), keep ? "keep" : "no",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // strace ends as its tracee did
    return WIFSIGNALED(status) ? WTERMSIG(status) == SIGKILL : WIFEXITED(status) && WEXITSTATUS(status) == 128 + 9;
}

// Which calls of each system call of `syscalls` that keymap_save_tool
// makes, saving `count` entries into `path`, are the save's own: from the
// first after its mark (as strace numbers them, from 1) to the last.
std::map<std::string, std::pair<int, int>> calls_of_a_save(const std::string& path, size_t count,
                                                           const std::string& tag, bool keep,
                                                           const std::vector<std::string>& syscalls)
{
    std::string list = "access";
    for (const std::string& name : syscalls) list += "," + name;
    TempDir scratch;
    const std::string log = scratch.file("strace.log");
    run_quietly({"strace", "-o", log, "-e", "trace=" + list, kSaveTool, path, std::to_string(count), tag,
                 keep ? "keep" : "no"});
    std::map<std::string, std::pair<int, int>> calls;
    bool saving = false;
    for (const std::string& line : split_lines(read_file(log))) {
        const size_t paren = line.find('(');
        if (paren == std::string::npos) continue;
        auto& [first, last] = calls[line.substr(0, paren)];
        ++last;
        if (!saving) first = last + 1;
        saving = saving || line.find("the save starts here") != std::string::npos;
    }
    return calls;
}

// The names in `dir` that start with `prefix`.
std::vector<std::string> names_starting(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
}

// The names of the files in `dir` that hold exactly `bytes`.
std::set<std::string> holding(const std::string& dir, const std::string& bytes)
{
    std::set<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.is_regular_file() && read_file(e.path().string()) == bytes) found.insert(e.path().filename().string());
    }
    return found;
}

// The system calls by which a save touches files: killed at each call of
// each of them, a save must leave every byte the user had whole somewhere.
const std::vector<std::string> kSaveCalls = {"openat", "flock", "pread64", "pwrite64", "lseek", "ftruncate",
                                             "fsync",  "link",  "unlink",  "rename",   "close", "getdents64"};

// The ways a save goes: into the file itself (it has a second hard link),
// or by a new file renamed over it, keeping the old one as a backup.
struct SaveWay {
    const char* name;
    bool hard_linked;
    bool keep;
};

class SaveKilledAtEverySystemCall : public ::testing::TestWithParam<SaveWay> {};

// A save is killed at every call, one after another, of each system call
// it makes on files. Then: the file holds one version whole, or a load says
// that a save was cut short and names a copy that holds the version before
// it whole; the next save goes through and keeps that copy as a numbered
// backup, after which no load speaks of a cut-short save; and a save
// killed again at the same instant leaves that save's version whole
// somewhere too. No version is ever lost.
TEST_P(SaveKilledAtEverySystemCall, LeavesEveryVersionWholeAndTheLoadSaysWhere)
{
    FAULTS_NEED(strace_unavailable());
    const SaveWay way = GetParam();
    TempDir probe;
    ASSERT_TRUE(save(probe.file("k.cfg"), Entries(30, "V1")));
    if (way.hard_linked) {
        ASSERT_EQ(link(probe.file("k.cfg").c_str(), probe.file("other.cfg").c_str()), 0);
    }
    const auto calls = calls_of_a_save(probe.file("k.cfg"), 3, "V2", way.keep, kSaveCalls);
    int runs = 0;
    int torn_runs = 0;
    for (const std::string& syscall : kSaveCalls) {
        const auto found = calls.find(syscall);
        if (found == calls.end()) continue;
        for (int nth = found->second.first; nth <= found->second.second; ++nth) {
            SCOPED_TRACE(syscall + " #" + std::to_string(nth));
            TempDir dir;
            const std::string path = dir.file("k.cfg");
            ASSERT_TRUE(save(path, Entries(30, "V1")));
            if (way.hard_linked) {
                ASSERT_EQ(link(path.c_str(), dir.file("other.cfg").c_str()), 0);
            }
            std::vector<std::string> versions = {read_file(path)};
            for (const auto& [count, tag] : {std::pair<size_t, const char*>{3, "V2"}, {40, "V3"}, {5, "V4"}}) {
                const std::string tmp = dir.file("probe.tmp");
                ASSERT_TRUE(save(tmp, Entries(count, tag)));
                versions.push_back(read_file(tmp));
                unlink(tmp.c_str());
            }
            const bool killed = save_killed_at(syscall, nth, path, 3, "V2", way.keep);
            ++runs;
            const Loaded first = load(path);
            const std::string now = read_file(path);
            const bool torn = now != versions[0] && now != versions[1];
            torn_runs += torn ? 1 : 0;
            // a copy of what the file still holds (killed before the file was
            // touched) is not called a cut-short save
            if (now == versions[0]) {
                EXPECT_FALSE(first.report.save_cut_short) << first.err;
            }
            if (torn) {
                ASSERT_TRUE(killed);
                ASSERT_TRUE(first.report.save_cut_short) << first.err;
                const std::vector<std::string> copies = names_starting(dir.path(), ".hx_keymap_old-");
                ASSERT_EQ(copies.size(), 1u);
                EXPECT_TRUE(read_file(dir.file(copies[0])) == versions[0]);
                EXPECT_EQ(split_lines(first.err).at(0), "hx_keymap: a save into '" + path +
                                                            "' was cut short; its bytes from before are in '" +
                                                            dir.file(copies[0]) + "'");
            }

            // the next save goes through, and from then on no load says
            // cut short; the first version, when the file holds neither
            // whole, is kept as a backup
            ASSERT_TRUE(save(path, Entries(40, "V3")));
            EXPECT_FALSE(load(path).report.save_cut_short);
            EXPECT_TRUE(names_starting(dir.path(), ".hx_keymap_old-").empty());
            if (torn) {
                EXPECT_FALSE(holding(dir.path(), versions[0]).empty()) << "the first version is lost";
            }

            // killed again at the same instant: the third version survives
            save_killed_at(syscall, nth, path, 5, "V4", way.keep);
            const Loaded again = load(path);
            const std::string then = read_file(path);
            if (then != versions[2] && then != versions[3]) {
                ASSERT_TRUE(again.report.save_cut_short) << again.err;
                EXPECT_FALSE(holding(dir.path(), versions[2]).empty()) << "the third version is lost";
            }
            if (way.hard_linked) {
                EXPECT_EQ(read_file(dir.file("other.cfg")), then);
            }
            for (const std::string& name : dir.names()) {
                const bool known = name == "k.cfg" || name == "other.cfg" || name.rfind("k.cfg.bak", 0) == 0 ||
                                   name.rfind(".hx_keymap_old-", 0) == 0 || name.rfind(".hx_keymap_save-", 0) == 0;
                EXPECT_TRUE(known) << name;
            }
        }
    }
    EXPECT_GT(runs, 20);
    // only a save into the file itself can leave it part new, part old
    EXPECT_EQ(torn_runs > 0, way.hard_linked) << torn_runs << " of " << runs;
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveKilledAtEverySystemCall,
                         ::testing::Values(SaveWay{"InPlace", true, false}, SaveWay{"InPlaceKeeping", true, true},
                                           SaveWay{"NewFileKeeping", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A save into the file itself killed at the cut: through the file's other
// hard link in the same directory the load names the same copy, and a log
// function that throws at that line lets go of the file and its lock.
TEST(SaveProcesses, CutShortSaveIsNamedThroughEveryHardLinkInItsDirectory)
{
    FAULTS_NEED(strace_unavailable());
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    ASSERT_TRUE(save(path, Entries(30, "OLD")));
    const std::string old_bytes = read_file(path);
    ASSERT_EQ(link(path.c_str(), dir.file("other.cfg").c_str()), 0);
    // the first cut is the copy's, before it has its name; the second the file's
    ASSERT_TRUE(save_killed_at("ftruncate", 2, path, 3, "NEW"));
    EXPECT_NE(read_file(path).find("NEW_0"), std::string::npos);
    EXPECT_NE(read_file(path), old_bytes) << "the new bytes are over the old ones in part";
    const std::vector<std::string> copies = names_starting(dir.path(), ".hx_keymap_old-");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(read_file(dir.file(copies[0])) == old_bytes);
    for (const std::string& name : {path, dir.file("other.cfg")}) {
        const Loaded l = load(name);
        EXPECT_TRUE(l.report.save_cut_short) << name;
        EXPECT_EQ(split_lines(l.err).at(0), "hx_keymap: a save into '" + name +
                                                "' was cut short; its bytes from before are in '" +
                                                dir.file(copies[0]) + "'");
    }
    hx_keymap_set_log(
        [](void*, const char* line) {
            if (std::strstr(line, "out of memory") == nullptr) throw std::bad_alloc();
        },
        nullptr);
    hx_keymap_load(path.c_str());
    hx_keymap_set_log(nullptr, nullptr);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    close(fd);
}

// A save killed after making its new file and before renaming it leaves
// the file as it was and the new file behind; the next save in the
// directory removes that, and only that: not a file whose lock a save
// holds (one in another process-id namespace, whose process id names no
// process here), not a name without the prefix, not the user's files.
TEST(SaveProcesses, NextSaveRemovesWhatAKilledSaveLeftAndNothingElse)
{
    FAULTS_NEED(strace_unavailable());
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    ASSERT_TRUE(save(path, Entries(3, "OLD")));
    const std::string old_bytes = read_file(path);
    ASSERT_TRUE(save_killed_at("rename", 1, path, 5, "NEW"));
    EXPECT_EQ(read_file(path), old_bytes);
    ASSERT_EQ(names_starting(dir.path(), ".hx_keymap_save-").size(), 1u);

    const std::string live = ".hx_keymap_save-99999-0";
    const std::set<std::string> kept = {"k.cfg", ".hx_keymap_sav", "hx_keymap_save-1-0", "notes.txt", live};
    for (const std::string& name : kept) {
        if (name != "k.cfg") write_file(dir.file(name), "keep me\n");
    }
    const int held = open(dir.file(live).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    ASSERT_TRUE(save(path, Entries(2, "NEXT")));
    close(held);
    EXPECT_EQ(dir.names(), kept);
}

// Saves in a second process-id namespace, sharing the directory, while
// saves here sweep it again and again: every save goes through. A save's
// new file stays locked until it is renamed, so no sweep takes it for a
// dead save's.
TEST(SaveProcesses, SavesInAnotherPidNamespaceSurviveTheSweeps)
{
    TempDir dir;
    const Entries big(3000, "BIG");
    const Entries small(10, "SMALL");
    std::fflush(nullptr);
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(77);
        const pid_t inner = fork();  // process 1 of the new namespace
        if (inner == 0) {
            int failed = 0;
            for (int i = 0; i < 300; ++i) failed += save(dir.file("theirs.cfg"), big) ? 0 : 1;
            _exit(failed == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(inner, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    int failed = 0;
    int status = 0;
    while (waitpid(outer, &status, WNOHANG) == 0) failed += save(dir.file("ours.cfg"), small) ? 0 : 1;
    FAULTS_NEED(WIFEXITED(status) && WEXITSTATUS(status) == 77 ? "unshare(CLONE_NEWPID) needs root" : "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "saves in the other namespace failed: " << status;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(load(dir.file("theirs.cfg")).report.loaded, 3000u);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"ours.cfg", "theirs.cfg"}));
}

// Another program holds the file's lock and keeps it: a load waits about a
// second and reads the file as it is, saying so; a save waits about a
// second and fails, saying that the file is locked by another program.
TEST(SaveProcesses, LockHeldByAnotherProgramIsWaitedForASecondAtMost)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    ASSERT_TRUE(save(path, Entries(3, "OLD")));
    const std::string old_bytes = read_file(path);
    const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    auto start = std::chrono::steady_clock::now();
    const Loaded l = load(path);
    const auto load_took = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    StderrCapture cap;
    const bool saved = hx_keymap_save(path.c_str(), Entries(2, "NEW").list.data(), 2);
    const std::string err = cap.text();
    const auto save_took = std::chrono::steady_clock::now() - start;
    close(held);
    EXPECT_EQ(l.report.loaded, 3u);
    EXPECT_EQ(split_lines(l.err).at(0),
              "hx_keymap: another program kept '" + path + "' locked for over 1000 ms \u2014 read as it is");
    EXPECT_FALSE(saved);
    EXPECT_EQ(err, "hx_keymap_save: cannot write '" + path + "': the file is locked by another program\n");
    EXPECT_EQ(read_file(path), old_bytes);
    for (const auto took : {load_took, save_took}) {
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::seconds(3));
    }
}

// What another user can put at a name in a shared directory.
struct Planted {
    const char* name;
    std::function<int(const std::string& at, const std::string& dir)> plant;  // 0 on success
};

std::vector<Planted> planted_things()
{
    return {
        {"DanglingLink",
         [](const std::string& at, const std::string& dir) { return symlink((dir + "/gone").c_str(), at.c_str()); }},
        {"File",
         [](const std::string& at, const std::string&) {
             const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             return fd < 0 ? -1 : (write(fd, "JUNK j\n", 7) == 7 ? 0 : -1) + close(fd);
         }},
        {"Directory", [](const std::string& at, const std::string&) { return mkdir(at.c_str(), 0755); }},
        {"Fifo", [](const std::string& at, const std::string&) { return mkfifo(at.c_str(), 0644); }},
    };
}

class NameOfTheCopyPlanted : public ::testing::TestWithParam<Planted> {};

// In a directory everyone may write (mode 1777), another user puts
// something at the name where an in-place save of the user's hard-linked
// keymap keeps the old bytes. No load ever names it, and the save writes
// nothing, saying why, rather than writing through it or going on without
// a copy; what the other user put there stays as it was.
TEST_P(NameOfTheCopyPlanted, IsNeverNamedNorWrittenThrough)
{
    FAULTS_NEED(geteuid() == 0 ? "" : "needs root to act as a second user");
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const std::string path = dir.file("k.cfg");
    ASSERT_TRUE(save(path, Entries(30, "OLD")));
    const std::string old_bytes = read_file(path);
    ASSERT_EQ(link(path.c_str(), dir.file("other.cfg").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    char name[64];
    snprintf(name, sizeof name, ".hx_keymap_old-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    const std::string copy = dir.file(name);
    const ChildResult planted = test_support::run_unprivileged(
        [&]() -> std::string { return GetParam().plant(copy, dir.path()) == 0 ? "planted" : std::strerror(errno); });
    ASSERT_TRUE(planted.ok) << planted.how;
    ASSERT_EQ(planted.payload, "planted");
    struct stat before {};
    ASSERT_EQ(lstat(copy.c_str(), &before), 0);

    const Loaded l = load(path);
    EXPECT_FALSE(l.report.save_cut_short) << l.err;
    StderrCapture cap;
    EXPECT_FALSE(hx_keymap_save(path.c_str(), Entries(3, "NEW").list.data(), 3));
    EXPECT_EQ(cap.text(), "hx_keymap_save: cannot write '" + path + "': '" + copy +
                              "', where its old bytes would be kept, is not this library's\n");
    EXPECT_EQ(read_file(path), old_bytes);
    struct stat after {};
    ASSERT_EQ(lstat(copy.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(read_file(copy), "JUNK j\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("gone")));
}

INSTANTIATE_TEST_SUITE_P(Faults, NameOfTheCopyPlanted, ::testing::ValuesIn(planted_things()),
                         [](const auto& info) { return std::string(info.param.name); });

// In a sticky directory everyone may write, another user's symbolic link
// at the keymap's name, leading to a file of the saver's: the save does not
// follow it, as the kernel would not (fs.protected_symlinks), and the file
// stays as it was. A link the saver owns there is followed.
TEST(SaveProcesses, AnotherUsersLinkInAStickyDirectoryIsNotFollowed)
{
    FAULTS_NEED(geteuid() == 0 ? "" : "needs root to act as a second user");
    TempDir shared;
    TempDir mine;
    ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
    const std::string secret = mine.file("secret.cfg");
    write_file(secret, "MINE m\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string theirs = shared.file("k.cfg");
    const ChildResult planted = test_support::run_unprivileged(
        [&]() -> std::string { return symlink(secret.c_str(), theirs.c_str()) == 0 ? "planted" : strerror(errno); });
    ASSERT_TRUE(planted.ok) << planted.how;
    ASSERT_EQ(planted.payload, "planted");

    StderrCapture cap;
    EXPECT_FALSE(hx_keymap_save(theirs.c_str(), Entries(3, "NEW").list.data(), 3));
    EXPECT_EQ(cap.text(), "hx_keymap_save: cannot resolve '" + theirs + "': " + std::strerror(EACCES) + "\n");
    EXPECT_EQ(read_file(secret), "MINE m\n");
    EXPECT_TRUE(std::filesystem::is_symlink(theirs));

    const std::string own = shared.file("own.cfg");
    ASSERT_EQ(symlink(secret.c_str(), own.c_str()), 0);
    EXPECT_TRUE(save(own, Entries(3, "NEW")));
    EXPECT_EQ(load(secret).report.loaded, 3u);
    EXPECT_TRUE(std::filesystem::is_symlink(own));
}

// Without /proc (a chroot, a sandbox) a new file cannot be given a name
// once made nameless: the save names it from the start, and saves as well.
TEST(SaveProcesses, SavesWithoutProc)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    const ChildResult r = run_in_child([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making / private failed";
        if (mount("none", "/proc", "tmpfs", 0, "size=4k") != 0) return "mounting over /proc failed";
        if (access("/proc/self/fd", F_OK) == 0) return "/proc is still there";
        StderrCapture cap;
        const bool created = save(path, Entries(2, "NEW"));
        const bool replaced = save(path, Entries(3, "NEWER"));
        return created && replaced ? "saved" : cap.text();
    });
    FAULTS_NEED(r.payload.rfind("unshare", 0) == 0 ? r.payload : "");
    ASSERT_TRUE(r.ok) << r.how;
    EXPECT_EQ(r.payload, "saved");
    EXPECT_EQ(load(path).report.loaded, 3u);
    EXPECT_EQ(dir.names(), std::set<std::string>{"k.cfg"});
}

// Two processes save into one hard-linked file, which each writes into in
// place, while this one loads it again and again: every load reads one of
// the two keymaps whole, and so does the file at the end.
TEST(SaveProcesses, LoadsBesideInPlaceSavesNeverSeeAHalfWrittenFile)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    const Entries big(3000, "BIG");
    const Entries small(1500, "SMALL");
    ASSERT_TRUE(save(path, big));
    const std::string big_bytes = read_file(path);
    ASSERT_TRUE(save(path, small));
    const std::string small_bytes = read_file(path);
    ASSERT_EQ(link(path.c_str(), dir.file("other.cfg").c_str()), 0);

    std::vector<pid_t> savers;
    for (const Entries* e : {&big, &small}) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < 100 && ok; ++i) ok = save(path, *e);
            _exit(ok ? 0 : 1);
        }
        savers.push_back(pid);
    }
    size_t loads = 0;
    size_t torn = 0;
    std::vector<int> statuses;
    while (statuses.size() < savers.size()) {
        const Loaded l = load(path);
        ++loads;
        const bool whole =
            l.report.skipped == 0 && (l.report.loaded == 3000 || l.report.loaded == 1500) && !l.report.save_cut_short;
        if (!whole) ++torn;
        for (pid_t& pid : savers) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                statuses.push_back(status);
                pid = 0;
            }
        }
    }
    EXPECT_EQ(torn, 0u) << "of " << loads << " loads";
    for (const int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string now = read_file(path);
    EXPECT_TRUE(now == big_bytes || now == small_bytes) << now.size() << " bytes";
    EXPECT_EQ(dir.names(), (std::set<std::string>{"k.cfg", "other.cfg"}));
}

// A pipe whose writer sent a line and then nothing more, the writer still
// there: the load keeps the line, gives up on the rest two seconds after
// opening it and reports a read in part. Both ends stay with this process,
// the write end held open all along.
struct SilentPipe {
    const char* name;
    std::function<std::string(const TempDir& dir, int* write_end)> make;  // returns the path to load
};

std::vector<SilentPipe> silent_pipes()
{
    return {
        {"Fifo",
         [](const TempDir& dir, int* write_end) {
             const std::string path = dir.file("fifo.cfg");
             if (mkfifo(path.c_str(), 0600) != 0) return std::string();
             *write_end = open(path.c_str(), O_RDWR);  // a writer, without waiting for a reader
             return path;
         }},
        {"Pipe",
         [](const TempDir&, int* write_end) {
             int fds[2];
             if (pipe(fds) != 0) return std::string();
             *write_end = fds[1];
             return "/dev/fd/" + std::to_string(fds[0]);
         }},
    };
}

class LoadOfASilentPipe : public ::testing::TestWithParam<SilentPipe> {};

TEST_P(LoadOfASilentPipe, GivesUpTwoSecondsAfterOpening)
{
    TempDir dir;
    int write_end = -1;
    const std::string path = GetParam().make(dir, &write_end);
    ASSERT_GE(write_end, 0);
    const std::string line = "JUMP SPACE key=0x8000\n";
    ASSERT_EQ(write(write_end, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const Loaded l = load(path);
    close(write_end);
    EXPECT_EQ(l.report.file, HX_KEYMAP_FILE_PARTIAL);
    EXPECT_EQ(l.report.loaded, 1u);
    EXPECT_EQ(l.err, "hx_keymap: '" + path +
                         "' is not a regular file and did not end within 2000 ms \u2014 the rest is not read\n"
                         "hx_keymap: loaded 1 entries from '" +
                         path + "' (0 skipped)\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, LoadOfASilentPipe, ::testing::ValuesIn(silent_pipes()),
                         [](const auto& info) { return std::string(info.param.name); });

// The editor pointed at a FIFO whose writer sends nothing: a signal to end
// it ends it, whenever it comes. It is sent at several instants of the
// start-up, from before the load to well after it.
class EditorOnASilentFifo : public ::testing::TestWithParam<int> {};

TEST_P(EditorOnASilentFifo, EndsOnSignals)
{
    TempDir dir;
    const std::string fifo = dir.file("keymap.cfg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    for (const int delay_ms : {50, 500, 1500, 3000}) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            setenv("SDL_VIDEODRIVER", "dummy", 1);
            setenv("SDL_RENDER_DRIVER", "software", 1);
            setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
            execl(kEditor.c_str(), kEditor.c_str(), ("--keymap=" + fifo).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(pid, GetParam());
        int status = 0;
        pid_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_EQ(done, pid) << "still running 20 s after the signal sent " << delay_ms << " ms after the start";
        const bool ended =
            (WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == GetParam());
        EXPECT_TRUE(ended) << "status " << status << " after " << delay_ms << " ms";
    }
    close(writer);
}

INSTANTIATE_TEST_SUITE_P(Faults, EditorOnASilentFifo, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
