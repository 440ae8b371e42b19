// Helpers every test program shares: a temporary directory per test,
// whole-file reads and writes, text split into lines, capture of the
// standard error stream, and forked children, which may give up root so
// that permission bits count. Forked children are POSIX-only: a test that
// needs one skips on Windows.
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
public:
    TempDir()
    {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const std::filesystem::path candidate = base / ("halcyra_test." + std::to_string(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
        }
        if (path_.empty()) {
            std::fprintf(stderr, "cannot make a temporary directory in %s\n", base.string().c_str());
            std::abort();
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        // A test may have left the directory read-only; make it removable.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Names in the directory, sorted, so leftovers such as temporary files show.
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_)) out.insert(e.path().filename().string());
        return out;
    }

private:
    std::string path_;
};

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::string bytes;
    // room for the whole file at once: a file past the reader's size limit
    // would otherwise be copied again each time the string grows
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec) bytes.reserve(static_cast<size_t>(size));
    char block[1 << 16];
    while (f.read(block, sizeof block) || f.gcount() > 0) bytes.append(block, static_cast<size_t>(f.gcount()));
    return bytes;
}

// Replaces the file with `bytes`; aborts when that fails.
inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f.flush()) {
        std::perror(path.c_str());
        std::abort();
    }
}

// The lines of `text`, without their line ends; a last line without one
// counts too.
inline std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// `text`, written with LF line ends, as the keymap library saves it on this
// platform: with CR LF line ends on Windows, as they are elsewhere.
inline std::string as_saved(const std::string& text)
{
#ifdef _WIN32
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

// Sends everything written to file descriptor 2 (stdio's stderr and
// std::cerr alike) into a temporary file until text() is called.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        std::cerr.flush();
        file_ = scratch_file();
        saved_ = dup(2);
        if (!file_ || saved_ < 0 || dup2(fileno(file_), 2) < 0) {
            std::perror("capture stderr");
            std::abort();
        }
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Stops the capture and returns what was written.
    std::string text()
    {
        restore();
        return captured_;
    }

private:
    // A new file of its own, deleted once closed. Windows' tmpfile picks
    // names that test programs running side by side share, and then fails.
    static FILE* scratch_file()
    {
#ifdef _WIN32
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path path =
                std::filesystem::temp_directory_path() / ("halcyra_stderr." + std::to_string(random()));
            const int fd = _open(path.string().c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                                 _S_IREAD | _S_IWRITE);
            if (fd >= 0) return _fdopen(fd, "w+b");
        }
        return nullptr;
#else
        return std::tmpfile();
#endif
    }

    void restore()
    {
        if (saved_ < 0) return;
        std::fflush(stderr);
        std::cerr.flush();
        std::clog.flush();
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        std::rewind(file_);
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) captured_.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
    }

    FILE* file_ = nullptr;
    int saved_ = -1;
    std::string captured_;
};

// Runs `fn` in a forked child and hands back the string it returned. The
// child flushes its streams and leaves with _exit, so nothing of the
// parent's (gtest's state, atexit handlers) runs twice. `fn` may check with
// EXPECT: the child prints its failures and exits with 1. `ok` is false when
// the child did not exit with 0 (a failed check, a crash, a sanitizer
// report, an abort); `how` then says what happened.
struct ChildResult {
    bool ok = false;
    std::string how;
    std::string payload;
    std::string not_run;  // run_unprivileged: why `fn` did not run; empty when it ran
};

#ifdef _WIN32
// Windows cannot fork: a test that gets here forgot to skip there, and fails.
inline ChildResult run_in_child(const std::function<std::string()>&)
{
    ADD_FAILURE() << "run_in_child needs fork: skip the test on Windows";
    ChildResult r;
    r.how = "no fork on Windows";
    return r;
}

// Where a forked child would change its working directory, Windows works
// in `dir` in this process for as long as the object lives, then goes back.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& dir) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory() { std::filesystem::current_path(old_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path old_;
};

// Windows has no root to give up; only a forked child calls this.
[[nodiscard]] inline std::string become_unprivileged()
{
    return "no users to become on Windows";
}
#else
inline ChildResult run_in_child(const std::function<std::string()>& fn)
{
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::abort();
    }
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        close(fds[0]);
        std::string out = fn();
        std::cout.flush();
        std::fflush(nullptr);
        const char* p = out.data();
        size_t left = out.size();
        while (left > 0) {
            ssize_t w = write(fds[1], p, left);
            if (w <= 0) _exit(3);
            p += w;
            left -= static_cast<size_t>(w);
        }
        close(fds[1]);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    close(fds[1]);
    ChildResult r;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) r.payload.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        r.ok = true;
    } else if (WIFEXITED(status)) {
        r.how = "child exited with status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        r.how = "child killed by signal " + std::to_string(WTERMSIG(status));
    } else {
        r.how = "child ended oddly";
    }
    return r;
}

// The user a child becomes when it gives up root: nobody.
constexpr uid_t NOBODY = 65534;

// In a forked child: becomes NOBODY when running as root, so that
// permission bits take effect (tests run as root in CI, where they would
// be ignored). Returns an empty string on success or when there is no root
// to give up, else why it could not. run_unprivileged does this for a child
// that runs to its end; a test that must signal its child while it runs
// forks it itself and calls this.
[[nodiscard]] inline std::string become_unprivileged()
{
    if (geteuid() != 0) return "";
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
        return std::string("cannot drop privileges: ") + std::strerror(errno);
    return "";
}
#endif

// Runs `fn` as run_in_child does, in a child that first gives up root
// (become_unprivileged), then checks with `ready`, as that user, that the
// situation `fn` needs holds: `ready` returns "" when it does, else why not
// (a file that is still readable, a directory still writable). When the
// child cannot give up root or is not ready, `fn` does not run: `ok` is
// false and `not_run` (and `how`) say why, so that a test can skip.
inline ChildResult run_unprivileged(
    const std::function<std::string()>& fn, const std::function<std::string()>& ready = [] { return std::string(); })
{
    ChildResult r = run_in_child([&]() -> std::string {
        std::string trouble = become_unprivileged();
        if (trouble.empty()) trouble = ready();
        return trouble.empty() ? "=" + fn() : "!" + trouble;
    });
    if (r.payload.empty()) return r;
    const bool ran = r.payload[0] == '=';
    r.payload.erase(0, 1);
    if (!ran) {
        r.ok = false;
        r.not_run = r.how = r.payload;
        r.payload.clear();
    }
    return r;
}

}  // namespace test_support
