// hx_file on Linux and the other POSIX systems.
#include "hx_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Linux gives up after 40 links; so do we, with the same error.
constexpr int MAX_LINK_HOPS = 40;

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

// The name a new file has while it is not yet in place. Short whatever the
// target's name, so it fits where the target's name just fits, and it says
// what the file is should a crash leave it behind.
std::string temp_name(const std::string& dir, int attempt)
{
    return dir + "/.hx_keymap_save-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
}

// Opens a new file in `dir` for the bytes: without a name where the system
// allows it (*name left empty), so that nothing is left behind if the
// process dies before the file is in place; otherwise under temp_name.
int create_new_file(const std::string& dir, std::string* name)
{
    name->clear();
#ifdef O_TMPFILE
    const int fd = open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = temp_name(dir, attempt);
        const int named = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (named >= 0 || errno != EEXIST) return named;
    }
    return -1;
}

// Gives the nameless file `fd` a temporary name in `dir` (a file cannot be
// linked over an existing one, so the rename that follows does that).
bool name_new_file(int fd, const std::string& dir, std::string* name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = temp_name(dir, attempt);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) break;
    }
    name->clear();
    return false;
}

bool write_all_at(int fd, const std::string& bytes, off_t offset)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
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

// Makes the rename durable; a failure here cannot undo the save.
void sync_directory(const std::string& dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool put_bytes(int fd, const std::string& bytes)
{
    return write_all_at(fd, bytes, 0) && ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && fsync(fd) == 0;
}

// Writes `bytes` over the file's own contents, keeping its inode (and so its
// links, owner and group). The old bytes are read first and put back when a
// write, the flush or the close fails. Putting them back writes only over
// blocks the file already has, so a full disk or the file-size limit that
// stopped the new bytes cannot stop the old ones.
bool write_in_place(const char* path, const std::string& target, const std::string& bytes, std::string* why)
{
    const int fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *why = failure("cannot write", path, errno);
        return false;
    }
    std::string old;
    if (!read_all_fd(fd, &old)) {
        *why = failure("cannot write", path, errno);
        close(fd);
        return false;
    }
    if (!put_bytes(fd, bytes)) {
        *why = failure("cannot write", path, errno);
        put_bytes(fd, old);
        close(fd);
        return false;
    }
    if (close(fd) != 0) {
        *why = failure("cannot write", path, errno);
        const int again = open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (again >= 0) {
            put_bytes(again, old);
            close(again);
        }
        return false;
    }
    return true;
}

// Fills the new file `fd` (nameless when *name is empty), and puts it in
// place of `target`. Closes fd and removes the new file on failure.
bool place_new_file(int fd, std::string* name, const char* path, const std::string& target, const std::string& dir,
                    const struct stat* old, const std::string& bytes, std::string* why)
{
    const char* what = "cannot write";
    bool ok = (!old || fchmod(fd, old->st_mode & 07777) == 0) && write_all_at(fd, bytes, 0) && fsync(fd) == 0;
    if (ok && name->empty()) {
        what = "cannot replace";
        ok = name_new_file(fd, dir, name);
    }
    int err = errno;
    if (close(fd) != 0 && ok) {
        what = "cannot write";
        ok = false;
        err = errno;
    }
    if (ok && rename(name->c_str(), target.c_str()) != 0) {
        what = "cannot replace";
        ok = false;
        err = errno;
    }
    if (!ok) {
        if (!name->empty()) unlink(name->c_str());
        *why = failure(what, path, err);
        return false;
    }
    sync_directory(dir);
    return true;
}

}  // namespace

FILE* hx_file_open_read(const char* path, bool* missing, std::string* reason)
{
    // O_NONBLOCK so that opening a FIFO does not wait for a writer; reads
    // wait again once it is cleared.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // no file can exist where a path leads through a file or is too long
        *missing = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
        *reason = strerror(errno);
        return nullptr;
    }
    *missing = false;
    const int flags = fcntl(fd, F_GETFL);
    FILE* f = nullptr;
    if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1) f = fdopen(fd, "r");
    if (!f) {
        *reason = strerror(errno);
        close(fd);
    }
    return f;
}

bool hx_file_read_all(const char* path, std::string* bytes, std::string* why)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = failure("cannot read", path, errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        ok = false;
        errno = EINVAL;
    }
    ok = ok && read_all_fd(fd, bytes);
    if (!ok) *why = failure("cannot read", path, errno);
    close(fd);
    return ok;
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
    if (exists && old.st_nlink > 1) return write_in_place(path, target, bytes, why);

    const std::string dir = directory_of(target);
    std::string name;
    const int fd = create_new_file(dir, &name);
    if (fd < 0) {
        if (exists && (errno == EACCES || errno == EPERM)) return write_in_place(path, target, bytes, why);
        *why = cannot_open(path);
        return false;
    }
    if (exists && !keep_owner(fd, old)) {
        close(fd);
        if (!name.empty()) unlink(name.c_str());
        return write_in_place(path, target, bytes, why);
    }
    return place_new_file(fd, &name, path, target, dir, exists ? &old : nullptr, bytes, why);
}
