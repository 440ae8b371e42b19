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

// Runs keymap_save_tool under strace, which kills it with SIGKILL at its
// first call of `syscall`. Returns whether it was so killed.
bool save_killed_at(const std::string& syscall, const std::string& path, size_t count, const std::string& tag)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("strace", "strace", "-o", "/dev/null", "-e", ("trace=" + syscall).c_str(), "-e",
               ("inject=" + syscall + ":signal=SIGKILL").c_str(), kSaveTool.c_str(), path.c_str(),
               std::to_string(count).c_str(), tag.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // strace ends as its tracee did
    return WIFSIGNALED(status) ? WTERMSIG(status) == SIGKILL : WIFEXITED(status) && WEXITSTATUS(status) == 128 + 9;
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

// Where an in-place save (here: of a hard-linked file) is killed: when it
// cuts the file after writing the new bytes over the old, which leaves the
// new bytes followed by the old tail; and once the new bytes are whole,
// before the copy of the old ones is removed.
struct KillPoint {
    const char* name;
    const char* syscall;
    bool torn;
};

class InPlaceSaveKilled : public ::testing::TestWithParam<KillPoint> {};

TEST_P(InPlaceSaveKilled, LeavesTheOldBytesBesideTheFileAndTheNextLoadSaysWhere)
{
    FAULTS_NEED(strace_unavailable());
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    ASSERT_TRUE(save(path, Entries(30, "OLD")));
    const std::string old_bytes = read_file(path);
    ASSERT_EQ(link(path.c_str(), dir.file("other.cfg").c_str()), 0);
    ASSERT_TRUE(save(dir.file("new.cfg"), Entries(3, "NEW")));
    const std::string new_bytes = read_file(dir.file("new.cfg"));
    unlink(dir.file("new.cfg").c_str());

    ASSERT_TRUE(save_killed_at(GetParam().syscall, path, 3, "NEW"));
    const std::string now = read_file(path);
    if (GetParam().torn) {
        EXPECT_EQ(now, new_bytes + old_bytes.substr(new_bytes.size()));
    } else {
        EXPECT_EQ(now, new_bytes);
    }
    const std::vector<std::string> copies = names_starting(dir.path(), ".hx_keymap_old-");
    ASSERT_EQ(copies.size(), 1u);
    const std::string copy = dir.file(copies[0]);
    EXPECT_TRUE(read_file(copy) == old_bytes);

    const Loaded l = load(path);
    EXPECT_TRUE(l.report.save_cut_short);
    EXPECT_EQ(split_lines(l.err).at(0),
              "hx_keymap: a save into '" + path + "' was cut short; its bytes from before are in '" + copy + "'");

    // a load whose log function throws at that line lets go of the file and
    // its lock all the same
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

    // a later save keeps that copy, which holds the older whole bytes
    ASSERT_TRUE(save(path, Entries(2, "LATER")));
    EXPECT_EQ(load(path).report.loaded, 2u);
    EXPECT_TRUE(read_file(copy) == old_bytes);
    EXPECT_EQ(read_file(dir.file("other.cfg")), read_file(path));
}

INSTANTIATE_TEST_SUITE_P(Faults, InPlaceSaveKilled,
                         ::testing::Values(KillPoint{"AtTheCut", "ftruncate", true},
                                           KillPoint{"BeforeTheCopyGoes", "unlink", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A save killed after naming its new file and before renaming it leaves
// the file as it was and the named file behind; the next save in the
// directory removes that, and only that: not a file of a running process,
// not a name of another form, not the user's files.
TEST(SaveProcesses, NextSaveRemovesWhatAKilledSaveLeftAndNothingElse)
{
    FAULTS_NEED(strace_unavailable());
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    ASSERT_TRUE(save(path, Entries(3, "OLD")));
    const std::string old_bytes = read_file(path);
    ASSERT_TRUE(save_killed_at("rename", path, 5, "NEW"));
    EXPECT_EQ(read_file(path), old_bytes);
    ASSERT_EQ(names_starting(dir.path(), ".hx_keymap_save-").size(), 1u);

    // a save whose process id names no process here, as one in another
    // process-id namespace, but which holds its file's lock: its file stays
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string live = ".hx_keymap_save-" + std::to_string(gone) + "-0";

    const std::set<std::string> kept = {
        "k.cfg", ".hx_keymap_save-1-0", ".hx_keymap_save-99999999-x", ".hx_keymap_save-", "notes.txt", live};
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
