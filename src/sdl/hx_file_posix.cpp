// hx_file on Linux and the other POSIX systems.
#include "hx_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// each platform has its own; only one is ever built
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct HXFileIn {
    int fd;
    bool regular;
    // when reading a file that is not a regular one stops
    std::chrono::steady_clock::time_point deadline;
};

namespace {

// Linux gives up after 40 links; so do we, with the same error.
constexpr int MAX_LINK_HOPS = 40;

constexpr char kTempPrefix[] = ".hx_keymap_save-";
constexpr char kOldBytesPrefix[] = ".hx_keymap_old-";

std::string failure(const char* what, const char* path, int err)
{
    return std::string(what) + " '" + path + "': " + strerror(err);
}

std::string cannot_open(const char* path)
{
    return std::string("cannot open '") + path + "' for writing";
}

// Follows symbolic links from `path` to the file they name, so that a save
// replaces that file and keeps the links. A path that does not exist, or a
// dangling link's target, is given back as it stands: the save creates it.
// False, with errno set, for a loop, an over-long chain or a path that
// cannot be looked at.
bool resolve_links(const char* path, std::string* out)
{
    std::string current = path;
    for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            *out = current;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            *out = current;
            return true;
        }
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
        const ssize_t n = readlink(current.c_str(), target.data(), target.size() - 1);
        if (n < 0) return false;
        std::string next(target.data(), static_cast<size_t>(n));
        const size_t slash = current.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) next.insert(0, current, 0, slash + 1);
        current = next;
    }
    errno = ELOOP;
    return false;
}

std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where an in-place save of `target` keeps its old bytes: beside it, under
// a name of fixed length whatever the target's, so that it fits wherever
// the target's name fits.
std::string old_bytes_name(const std::string& target)
{
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    HXDigest d;
    hx_digest_add(&d, base.data(), base.size());
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hx_digest_value(d)));
    return directory_of(target) + "/" + kOldBytesPrefix + hex;
}

// Takes flock's `kind` of lock on fd, waiting at most HX_FILE_LOCK_WAIT_MS
// for whoever holds another. False, errno set, when the wait ran out.
bool lock_within_wait(int fd, int kind)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HX_FILE_LOCK_WAIT_MS);
    for (;;) {
        if (flock(fd, kind | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Removes the temporary files of saves in `dir` whose processes are gone:
// "<kTempPrefix><pid>-<n>", regular files, of a process id that no process
// has. A process of another user still counts as there (kill answers
// EPERM), and so does a reused id: such a file stays, nothing else goes.
// A process id names no process across process-id namespaces (a container
// sharing the directory), so a file whose save still holds its lock (see
// create_new_file) stays too.
void remove_stale_temp_files(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const size_t prefix = sizeof kTempPrefix - 1;
    while (const dirent* e = readdir(d)) {
        if (strncmp(e->d_name, kTempPrefix, prefix) != 0) continue;
        char* end = nullptr;
        const long pid = strtol(e->d_name + prefix, &end, 10);
        if (end == e->d_name + prefix || *end != '-' || pid <= 0 || pid == getpid()) continue;
        const char* attempt = end + 1;
        if (*attempt == '\0' || strspn(attempt, "0123456789") != strlen(attempt)) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlinkat(dirfd(d), e->d_name, 0);
        close(fd);
    }
    closedir(d);
}

// The name a new file has while it is not yet in place. Short whatever the
// target's name, so it fits where the target's name just fits, and it says
// what the file is should a crash leave it behind.
std::string temp_name(const std::string& dir, int attempt)
{
    return dir + "/" + kTempPrefix + std::to_string(getpid()) + "-" + std::to_string(attempt);
}

// A file being made in a directory, to take a name there once complete.
struct NewFile {
    int fd = -1;
    std::string dir;
    std::string name;  // empty while it has none
};

// A nameless file can be given a name only through /proc, which a chroot
// or a sandbox may lack.
bool can_name_nameless_files()
{
    return access("/proc/self/fd", X_OK) == 0;
}

// Opens a new file in `dir`: without a name where the system allows it, so
// that nothing is left behind if the process dies before the file is in
// place; otherwise under temp_name. False, errno set, when neither works.
// The file is locked while this process has it open, so that another
// save's sweep (remove_stale_temp_files) leaves it alone.
bool create_new_file(const std::string& dir, NewFile* out)
{
    out->dir = dir;
    out->name.clear();
#ifdef O_TMPFILE
    if (can_name_nameless_files()) {
        out->fd = open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
        if (out->fd >= 0) {
            flock(out->fd, LOCK_EX);
            return true;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    }
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        out->name = temp_name(dir, attempt);
        out->fd = open(out->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out->fd >= 0) {
            flock(out->fd, LOCK_EX);
            return true;
        }
        if (errno != EEXIST) break;
    }
    out->name.clear();
    return false;
}

// Gives the nameless file a temporary name (a file cannot be linked over an
// existing one, so the rename that follows does that).
bool name_new_file(NewFile& f)
{
    const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        f.name = temp_name(f.dir, attempt);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, f.name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) break;
    }
    f.name.clear();
    return false;
}

// Whether the system flags an error on `fd`, which a read that found no
// bytes does not tell: a terminal whose other end hung up reads as if it
// had ended, though the bytes sent just before may have been dropped.
bool flags_an_error(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

}  // namespace

// each platform has its own; only one is ever built
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct HXFileOut {
    NewFile file;
    int err = 0;
};

namespace {

void discard_new_file(NewFile& f)
{
    if (f.fd >= 0) close(f.fd);
    f.fd = -1;
    if (!f.name.empty()) unlink(f.name.c_str());
}

// Makes the rename durable; a failure here cannot undo the save.
void sync_directory(const std::string& dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Flushes the complete new file and puts it in place of `target`. Removes
// it on failure and sets *why.
bool place_new_file(NewFile& f, const char* path, const std::string& target, std::string* why)
{
    const char* what = "cannot write";
    bool ok = fsync(f.fd) == 0;
    if (ok && f.name.empty()) {
        what = "cannot replace";
        ok = name_new_file(f);
    }
    int err = errno;
    const int fd = f.fd;
    f.fd = -1;
    if (close(fd) != 0 && ok) {
        what = "cannot write";
        ok = false;
        err = errno;
    }
    if (ok && rename(f.name.c_str(), target.c_str()) != 0) {
        what = "cannot replace";
        ok = false;
        err = errno;
    }
    if (!ok) {
        discard_new_file(f);
        *why = failure(what, path, err);
        return false;
    }
    sync_directory(f.dir);
    return true;
}

bool write_all(int fd, const char* bytes, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(fd, bytes + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool read_all_fd(int fd, std::string* bytes)
{
    bytes->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes->append(buf, static_cast<size_t>(n));
    }
}

// Gives the new file the old one's owner and group. Root can give a user's
// file back to its user; anyone else succeeds only where nothing changes.
// False when the new file would have another owner or group.
bool keep_owner(int fd, const struct stat& old)
{
    if (fchown(fd, old.st_uid, old.st_gid) == 0) return true;
    struct stat now;
    return fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid;
}

bool put_bytes(int fd, const std::string& bytes)
{
    return lseek(fd, 0, SEEK_SET) == 0 && write_all(fd, bytes.data(), bytes.size()) &&
           ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && fsync(fd) == 0;
}

// Copies `old` whole and flushed to the file old_bytes_name gives for
// `target`, so that a crash while the file is written into leaves its old
// bytes. Returns the copy's name, or "" where none was made: one is there
// already (an earlier cut-short save's, holding older whole bytes, kept),
// or the directory takes no new files. False, errno set, when making the
// copy failed otherwise.
bool keep_old_bytes(const std::string& target, const std::string& old, std::string* copy)
{
    copy->clear();
    const std::string name = old_bytes_name(target);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST || errno == EACCES || errno == EPERM || errno == EROFS;
    const bool ok = write_all(fd, old.data(), old.size()) && fsync(fd) == 0;
    const int err = errno;
    if (close(fd) != 0 || !ok) {
        unlink(name.c_str());
        errno = ok ? errno : err;
        return false;
    }
    sync_directory(directory_of(target));
    *copy = name;
    return true;
}

// Writes `bytes` over the file's own contents, keeping its inode (and so its
// links, owner and group), under an exclusive lock. The old bytes are read
// first, kept beside the file (keep_old_bytes), and put back when a write or
// the flush fails; the copy stays wherever they could not be. Once the flush
// has put the new bytes on the disk, closing only lets go of the descriptor
// and its lock.
bool write_in_place(const char* path, const std::string& target, const std::string& bytes, std::string* why)
{
    const int fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *why = failure("cannot write", path, errno);
        return false;
    }
    std::string old;
    std::string copy;
    if (!lock_within_wait(fd, LOCK_EX) || !read_all_fd(fd, &old) || !keep_old_bytes(target, old, &copy)) {
        *why = failure("cannot write", path, errno);
        close(fd);
        return false;
    }
    bool ok = put_bytes(fd, bytes);
    int err = errno;
    // the copy goes while the lock is held, so no load finds it once the
    // save is done; it stays when the old bytes could not be put back
    const bool whole = ok || put_bytes(fd, old);
    if (!copy.empty() && whole) {
        unlink(copy.c_str());
        sync_directory(directory_of(target));
    }
    close(fd);
    if (!ok) *why = failure("cannot write", path, err);
    return ok;
}

}  // namespace

HXFileIn* hx_file_open_read(const char* path, HXFileOpened* opened)
{
    // O_NONBLOCK so that opening a FIFO does not wait for a writer, and so
    // that reads of anything but a regular file can stop at their deadline.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // no file can exist where a path leads through a file or is too long
        opened->missing = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
        opened->reason = strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        opened->reason = strerror(errno);
        close(fd);
        return nullptr;
    }
    const bool regular = S_ISREG(st.st_mode);
    if (regular) {
        opened->lock_waited = !lock_within_wait(fd, LOCK_SH);
        std::string target;
        if (resolve_links(path, &target)) {
            std::string copy = old_bytes_name(target);
            if (access(copy.c_str(), F_OK) == 0) opened->old_bytes_at = std::move(copy);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HX_FILE_READ_TIME_MS);
    return new HXFileIn{fd, regular, deadline};
}

HXFileReadStatus hx_file_read(HXFileIn* in, char* buf, size_t n, size_t* got, std::string* reason)
{
    *got = 0;
    for (;;) {
        const ssize_t r = read(in->fd, buf, n);
        if (r > 0) {
            *got = static_cast<size_t>(r);
            return HX_FILE_DATA;
        }
        if (r == 0) {
            if (in->regular || !flags_an_error(in->fd)) return HX_FILE_END;
            *reason = strerror(EIO);
            return HX_FILE_FAILED;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            *reason = strerror(errno);
            return HX_FILE_FAILED;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(in->deadline - std::chrono::steady_clock::now());
        pollfd p{in->fd, POLLIN, 0};
        // an interrupted wait reads again, and so finds what time is left
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) return HX_FILE_TIMED_OUT;
    }
}

bool hx_file_regular_size(HXFileIn* in, uint64_t* size)
{
    struct stat st;
    if (!in->regular || fstat(in->fd, &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

void hx_file_close(HXFileIn* in)
{
    close(in->fd);
    delete in;
}

bool hx_file_replace(const char* path, const std::string& bytes, std::string* why)
{
    std::string target;
    if (!resolve_links(path, &target)) {
        *why = failure("cannot resolve", path, errno);
        return false;
    }
    struct stat old;
    const bool exists = stat(target.c_str(), &old) == 0;
    // Replacing would get round permissions that forbid writing the file.
    if (exists && (!S_ISREG(old.st_mode) || access(target.c_str(), W_OK) != 0)) {
        *why = cannot_open(path);
        return false;
    }
    const std::string dir = directory_of(target);
    remove_stale_temp_files(dir);
    if (exists && old.st_nlink > 1) return write_in_place(path, target, bytes, why);

    NewFile f;
    if (!create_new_file(dir, &f)) {
        if (exists && (errno == EACCES || errno == EPERM)) return write_in_place(path, target, bytes, why);
        *why = cannot_open(path);
        return false;
    }
    if (exists && !keep_owner(f.fd, old)) {
        discard_new_file(f);
        return write_in_place(path, target, bytes, why);
    }
    if ((exists && fchmod(f.fd, old.st_mode & 07777) != 0) || !write_all(f.fd, bytes.data(), bytes.size())) {
        *why = failure("cannot write", path, errno);
        discard_new_file(f);
        return false;
    }
    return place_new_file(f, path, target, why);
}

bool hx_file_out_write(HXFileOut* out, const char* bytes, size_t n)
{
    if (write_all(out->file.fd, bytes, n)) return true;
    out->err = errno;
    return false;
}

bool hx_file_out_restart(HXFileOut* out)
{
    if (lseek(out->file.fd, 0, SEEK_SET) == 0 && ftruncate(out->file.fd, 0) == 0) return true;
    out->err = errno;
    return false;
}

bool hx_file_write_new(const char* to, const char* like, HXFileFill fill, void* context, std::string* why)
{
    struct stat there;
    if (lstat(to, &there) == 0 && !S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
        *why = cannot_open(to);
        return false;
    }
    const std::string dir = directory_of(to);
    remove_stale_temp_files(dir);
    HXFileOut out;
    if (!create_new_file(dir, &out.file)) {
        *why = cannot_open(to);
        return false;
    }
    struct stat source;
    if (stat(like, &source) == 0 && S_ISREG(source.st_mode)) fchmod(out.file.fd, source.st_mode & 0777);
    why->clear();
    if (!fill(context, &out, why)) {
        if (why->empty()) *why = failure("cannot write", to, out.err);
        discard_new_file(out.file);
        return false;
    }
    return place_new_file(out.file, to, to, why);
}
