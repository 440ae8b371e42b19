// The editor binary run as a child process: its command line, and how it
// starts (or refuses to) with and without a display.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

using test_support::TempDir;

const std::string kEditor = EDITOR_BINARY;

// This process's environment without a display and without a chosen video
// driver, with the "NAME=value" entries of `set` added or put in place of
// the inherited ones.
std::vector<std::string> no_display_environment(const std::vector<std::string>& set = {})
{
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::set<std::string> dropped{"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    for (const std::string& entry : set) dropped.insert(name_of(entry));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (dropped.count(name_of(*e)) == 0) env.push_back(*e);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A running editor with its standard output and error streams on pipes.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

Child start_editor(std::vector<std::string> args, std::vector<std::string> env)
{
    args.insert(args.begin(), kEditor);
    int out[2];
    int err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    Child child;
    std::vector<char*> argv = c_strings(args);
    std::vector<char*> envp = c_strings(env);
    EXPECT_EQ(posix_spawn(&child.pid, kEditor.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
}

// A child that writes nothing for this long is taken as hung and killed, so
// that a fault fails the test instead of stalling the run.
constexpr int HANG_MS = 60000;

// Reads the child's stream fd until `until` has been read, or to the end of
// the stream when `until` is empty.
std::string read_stream(Child& child, int fd, const std::string& until = "")
{
    std::string text;
    char buf[4096];
    while (until.empty() || text.find(until) == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, HANG_MS) == 0) {
            ADD_FAILURE() << "the editor hung; its output so far: " << text;
            kill(child.pid, SIGKILL);
            break;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

struct Outcome {
    int exit_status;  // -1 when the child did not exit by itself
    std::string out;
    std::string err;
};

Outcome finish(Child& child, std::string err_so_far = "")
{
    Outcome o;
    o.out = read_stream(child, child.out);
    o.err = err_so_far + read_stream(child, child.err);
    close(child.out);
    close(child.err);
    int status = 0;
    EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
    o.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

Outcome run_editor(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    Child child = start_editor(args, env);
    return finish(child);
}

const std::string kUsage = "Usage: " + kEditor +
                           " [--keymap=path]\nDefault keymap path: halcyra_keymap.cfg\n"
                           "A path given alone is the keymap too.\n"
                           "--scale=N draws the window N times as large (1 to 8); by default as the display is "
                           "scaled.\n";
const std::string kNoDisplay = "SDL_Init failed: no display found (no X11 or Wayland server could be reached)\n";

struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
};

class EditorHelp : public testing::TestWithParam<ArgsCase> {};

// With no display, any SDL start-up would fail; the usage comes first.
TEST_P(EditorHelp, PrintsUsageAndExitsBeforeAnySdlCall)
{
    Outcome o = run_editor(GetParam().args, no_display_environment());
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.out, kUsage);
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, EditorHelp,
                         testing::Values(ArgsCase{"Help", {"--help"}}, ArgsCase{"H", {"-h"}},
                                         ArgsCase{"KeymapThenHelp", {"--keymap=custom.cfg", "--help"}},
                                         ArgsCase{"UnknownThenH", {"--keymap=custom.cfg", "unknown", "-h"}}),
                         [](const auto& info) { return info.param.name; });

class EditorWithoutDisplay : public testing::TestWithParam<ArgsCase> {};

// The keymap is read only once the renderer is made, so a failed start-up
// never reads it: here it is a FIFO whose writer sends nothing, where a
// read would wait for ever.
TEST_P(EditorWithoutDisplay, StopsAtStartUpWithoutReadingTheKeymap)
{
    TempDir dir;
    const std::string keymap = dir.file("keymap.cfg");
    ASSERT_EQ(mkfifo(keymap.c_str(), 0600), 0);
    const int writer = open(keymap.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::vector<std::string> env = GetParam().args;
    env.push_back("XDG_RUNTIME_DIR=" + dir.file(""));  // else Wayland's probe complains on stderr
    Outcome o = run_editor({"--keymap=" + keymap}, no_display_environment(env));
    close(writer);
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kNoDisplay);  // and nothing from loading a keymap
}

// the cases are extra environment entries; an empty SDL_VIDEODRIVER
// chooses no driver
INSTANTIATE_TEST_SUITE_P(Environment, EditorWithoutDisplay,
                         testing::Values(ArgsCase{"NoDriverChosen", {}},
                                         ArgsCase{"EmptyDriverChosen", {"SDL_VIDEODRIVER="}}),
                         [](const auto& info) { return info.param.name; });

struct DriverCase {
    const char* driver;
    int signal;
};

class EditorWithChosenDriver : public testing::TestWithParam<DriverCase> {};

// A chosen driver is used even though it shows nothing. SDL turns the signal
// into a quit request: the frame loop ends and the editor exits normally,
// with nothing unsaved to report. SDL's software renderer stands in for an
// accelerated one, which these drivers lack.
TEST_P(EditorWithChosenDriver, RunsUntilSignalled)
{
    const DriverCase& c = GetParam();
    TempDir dir;
    std::string path = dir.file("keymap.cfg");
    std::vector<std::string> env{std::string("SDL_VIDEODRIVER=") + c.driver, "SDL_RENDER_DRIVER=software",
                                 "XDG_RUNTIME_DIR=" + dir.file("")};
    // the offscreen driver loads the system's EGL and GL libraries, which
    // leave their allocations behind at exit
    if (std::string(c.driver) == "offscreen") {
        const char* asan = getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
    }
    Child child = start_editor({"--keymap=" + path}, no_display_environment(env));
    std::string loaded = "hx_keymap: '" + path + "' not found, using built-in defaults (46 entries)\n";
    std::string err = read_stream(child, child.err, loaded);
    kill(child.pid, c.signal);

    Outcome o = finish(child, err);
    EXPECT_EQ(o.exit_status, 0) << o.err;
    EXPECT_EQ(o.err, loaded);
}

INSTANTIATE_TEST_SUITE_P(Drivers, EditorWithChosenDriver,
                         testing::Values(DriverCase{"dummy", SIGTERM}, DriverCase{"dummy", SIGINT},
                                         DriverCase{"offscreen", SIGTERM}),
                         [](const auto& info) {
                             return info.param.driver + std::string("_") + sigabbrev_np(info.param.signal);
                         });

// Without an accelerated renderer start-up stops at its third step.
TEST(EditorWithChosenDriver, StopsWhenNoRendererFits)
{
    TempDir dir;
    Outcome o = run_editor({"--keymap=" + dir.file("keymap.cfg")},
                           no_display_environment({"SDL_VIDEODRIVER=dummy", "XDG_RUNTIME_DIR=" + dir.file("")}));
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "CreateRenderer failed: Couldn't find matching render driver\n");
}

}  // namespace
