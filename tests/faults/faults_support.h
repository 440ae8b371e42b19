// Helpers for the fault tests, beside the general ones of
// tests/support/test_support.h: real small filesystems that can be filled
// up, made read-only or made to fail on flush, or that fail a read.
//
// Mounting needs a mount namespace of our own (CAP_SYS_ADMIN, as root in
// CI). The first test that mounts moves the whole test process into a
// private one, so nothing mounted here is seen outside it and everything
// vanishes with the process even when a test dies half-way.
#pragma once

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

// Skips the test with `reason` when it is not empty. Under CI, where the
// tests run as root and every fault must really be tried, it fails instead.
#define FAULTS_NEED(reason)                                                                                            \
    do {                                                                                                               \
        const std::string faults_why_ = (reason);                                                                      \
        if (!faults_why_.empty()) {                                                                                    \
            if (std::getenv("CI")) FAIL() << "cannot run here: " << faults_why_;                                       \
            GTEST_SKIP() << faults_why_;                                                                               \
        }                                                                                                              \
    } while (0)

namespace faults {

using test_support::become_unprivileged;
using test_support::ChildResult;
using test_support::read_file;
using test_support::run_unprivileged;
using test_support::split_lines;
using test_support::StderrCapture;
using test_support::TempDir;
using test_support::write_file;

// Everything below a directory: each file's path with its bytes, each
// directory's path with "/".
inline std::map<std::string, std::string> tree_of(const std::string& dir)
{
    std::map<std::string, std::string> tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        tree[e.path().string()] = e.is_directory() ? "/" : read_file(e.path().string());
    }
    return tree;
}

// Returns why this process cannot mount filesystems of its own, or "".
inline std::string private_mounts_unavailable()
{
    static const std::string why = [] {
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        // without this, mounts below would propagate back to the host
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("making / private: ") + std::strerror(errno);
        }
        return std::string();
    }();
    return why;
}

// A tmpfs of a few pages on a fresh directory, in the private namespace.
// Check unavailable() before use.
class ScratchFs {
public:
    explicit ScratchFs(size_t bytes)
    {
        why_ = private_mounts_unavailable();
        if (!why_.empty()) return;
        const std::string size = "size=" + std::to_string(bytes) + ",mode=0755";
        if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, size.c_str()) != 0) {
            why_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~ScratchFs()
    {
        if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    ScratchFs(const ScratchFs&) = delete;
    ScratchFs& operator=(const ScratchFs&) = delete;

    const std::string& unavailable() const { return why_; }
    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::set<std::string> names() const { return dir_.names(); }

    size_t free_bytes() const
    {
        struct statvfs st {};
        if (statvfs(path().c_str(), &st) != 0) return 0;
        return static_cast<size_t>(st.f_bavail) * st.f_frsize;
    }

    // Writes the file "filler" until only `leave` bytes are free; with 0,
    // until the filesystem refuses another byte.
    void fill(size_t leave = 0) const
    {
        const int fd = open(file("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) return;
        const std::vector<char> block(4096, 'F');
        for (;;) {
            const size_t free = free_bytes();
            if (leave > 0 && free <= leave) break;
            const size_t want = leave > 0 ? std::min(block.size(), free - leave) : block.size();
            if (write(fd, block.data(), want) <= 0) break;
        }
        close(fd);
    }

    void remove_filler() const { unlink(file("filler").c_str()); }

    // Returns "" once every file on it has become read-only, or why not.
    std::string remount_read_only() const
    {
        if (mount(nullptr, path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return std::string("remounting read-only: ") + std::strerror(errno);
        }
        return "";
    }

private:
    TempDir dir_;
    std::string why_;
    bool mounted_ = false;
};

// Runs `argv` and returns whether it exited with 0; output is dropped.
inline bool run_quietly(std::vector<std::string> argv)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Backs a free loop device with `image` and returns it open, its name in
// *device; -1 with *why set when that fails. The device detaches itself
// once nothing holds it, so it must stay open until mounted.
inline int attach_loop(const std::string& image, std::string* device, std::string* why)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    int loop = -1;
    // another process may take the free device first; then ask again
    for (int attempt = 0; attempt < 10 && control >= 0 && backing >= 0 && loop < 0; ++attempt) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) break;
        *device = "/dev/loop" + std::to_string(n);
        loop = open(device->c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) break;
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
            close(loop);
            loop = -1;
        }
    }
    if (loop < 0) *why = std::string("setting up a loop device: ") + std::strerror(errno);
    if (backing >= 0) close(backing);
    if (control >= 0) close(control);
    return loop;
}

// Mounts the ext2 image on `dir` through a loop device. Returns "" or why
// not.
inline std::string mount_ext2_image(const std::string& image, const std::string& dir, unsigned long flags)
{
    std::string why;
    std::string device;
    const int loop = attach_loop(image, &device, &why);
    if (loop < 0) return why;
    if (mount(device.c_str(), dir.c_str(), "ext2", flags, "errors=continue") != 0) {
        why = std::string("mounting the loop device: ") + std::strerror(errno);
    }
    // from here on the mount alone keeps the device
    close(loop);
    return why;
}

inline int truncate_to(const std::string& path, off_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return -1;
    const int r = ftruncate(fd, size);
    close(fd);
    return r;
}

// An ext2 filesystem of 4 MiB on a loop device whose image lies on a small
// tmpfs. Once that tmpfs is full (break_device), ext2 still believes it has
// room and accepts every write into the page cache, but writing the pages
// back to the device fails: the error surfaces only at fsync or later, the
// way a failing disk's does. The loop device detaches itself once unmounted.
class FailingDeviceFs {
public:
    FailingDeviceFs() : backing_(256 * 1024)
    {
        why_ = backing_.unavailable();
        if (!why_.empty()) return;
        const std::string image = backing_.file("disk.img");
        if (truncate_to(image, 4 * 1024 * 1024) != 0) {
            why_ = std::string("making the disk image: ") + std::strerror(errno);
            return;
        }
        if (!run_quietly({"mkfs.ext2", "-q", "-F", image})) {
            why_ = "mkfs.ext2 failed or is missing (Debian package e2fsprogs)";
            return;
        }
        why_ = mount_ext2_image(image, dir_.path(), 0);
        mounted_ = why_.empty();
    }
    ~FailingDeviceFs()
    {
        if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    FailingDeviceFs(const FailingDeviceFs&) = delete;
    FailingDeviceFs& operator=(const FailingDeviceFs&) = delete;

    const std::string& unavailable() const { return why_; }
    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::set<std::string> names() const { return dir_.names(); }

    // Writes everything so far to the device, then takes away the room
    // behind it. Returns whether the first part worked.
    bool break_device() const
    {
        const int fd = open(path().c_str(), O_RDONLY | O_DIRECTORY);
        const bool synced = fd >= 0 && syncfs(fd) == 0;
        if (fd >= 0) close(fd);
        backing_.fill();
        return synced;
    }

private:
    ScratchFs backing_;
    TempDir dir_;
    std::string why_;
    bool mounted_ = false;
};

// Runs `argv` and returns what it wrote on its standard output ("" when
// it could not be run); its standard error stream is dropped.
inline std::string output_of(std::vector<std::string> argv)
{
    std::fflush(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return "";
    const pid_t pid = fork();
    if (pid < 0) return "";
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(fds[1], 1);
        dup2(null, 2);
        close(fds[0]);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return out;
}

// An ext2 filesystem (1 KiB blocks) on a loop device holding one file,
// `name`, with `bytes`, whose block number `bad_block` (counted from the
// file's start, 12 to 267: a block the inode's first indirect block lists)
// is listed as one past the end of the disk. Reading the file returns the
// blocks before it and then fails with an I/O error, as at a bad sector.
class BadBlockFs {
public:
    BadBlockFs(const std::string& name, const std::string& bytes, int bad_block) : backing_(8 * 1024 * 1024)
    {
        why_ = backing_.unavailable();
        if (!why_.empty()) return;
        const std::string image = backing_.file("disk.img");
        const std::string content = backing_.file("content");
        write_file(content, bytes);
        why_ = "making the disk image failed (mkfs.ext2 and debugfs: Debian package e2fsprogs)";
        if (truncate_to(image, 4 * 1024 * 1024) != 0 || !run_quietly({"mkfs.ext2", "-q", "-F", "-b", "1024", image}) ||
            !run_quietly({"debugfs", "-w", "-R", "write " + content + " " + name, image})) {
            return;
        }
        // "(IND):302" in the inode's block list names the indirect block
        const std::string stat = output_of({"debugfs", "-R", "stat " + name, image});
        const size_t at = stat.find("(IND):");
        if (at == std::string::npos) return;
        const std::string indirect = std::to_string(std::stol(stat.substr(at + 6)));
        const std::string entry = std::to_string((bad_block - 12) * 4);
        if (!run_quietly({"debugfs", "-w", "-R", "zap_block -o " + entry + " -l 4 -p 255 " + indirect, image})) return;
        why_ = mount_ext2_image(image, dir_.path(), MS_RDONLY);
        mounted_ = why_.empty();
    }
    ~BadBlockFs()
    {
        if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    BadBlockFs(const BadBlockFs&) = delete;
    BadBlockFs& operator=(const BadBlockFs&) = delete;

    const std::string& unavailable() const { return why_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    ScratchFs backing_;
    TempDir dir_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace faults
