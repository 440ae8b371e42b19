// hx_file on Linux and the other POSIX systems.
#include "hx_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// each platform has its own; only one is ever built
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct HXFile {
    int fd;
    bool regular;
    // when reading a file that is not a regular one stops
    std::chrono::steady_clock::time_point deadline{};
};

namespace {

// Linux gives up after 40 links; so do we, with the same error.
constexpr int MAX_LINK_HOPS = 40;

bool fail(HXFileError* e, int err)
{
    e->reason = strerror(err);
    switch (err) {
    case ENOENT:
    case ENOTDIR: e->kind = HX_FILE_MISSING; break;
    case EEXIST: e->kind = HX_FILE_EXISTS; break;
    case EACCES:
    case EPERM:
    case EROFS: e->kind = HX_FILE_DENIED; break;
    case EWOULDBLOCK: e->kind = HX_FILE_LOCKED; break;
    default: e->kind = HX_FILE_OTHER;
    }
    return false;
}

HXFileInfo info_of(const struct stat& st)
{
    using U = uint64_t;
    return {S_ISREG(st.st_mode), U(st.st_dev),        U(st.st_ino), U(st.st_size),
            U(st.st_nlink),      st.st_mode & 07777u, st.st_uid,    st.st_gid};
}

// Takes flock's `kind` of lock, waiting at most HX_FILE_LOCK_WAIT_MS for
// whoever holds another. False, errno set, when the wait ran out.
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

HXFile* opened(int fd, HXFileError* e)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fail(e, errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return new HXFile{fd, S_ISREG(st.st_mode)};
}

// Whether the kernel, under fs.protected_symlinks, would refuse to follow
// the link `st` that stands in `dir`: a sticky directory everyone may
// write, and a link owned by neither the directory's owner nor this user.
bool protected_link(const std::string& dir, const struct stat& link)
{
    struct stat d;
    if (stat(dir.empty() ? "." : dir.c_str(), &d) != 0) return false;
    const bool shared = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return shared && link.st_uid != d.st_uid && link.st_uid != geteuid();
}

// Whether the system flags an error on `fd`, which a read that found no
// bytes does not tell: a terminal whose other end hung up reads as if it
// had ended, though the bytes sent just before may have been dropped.
bool flags_an_error(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// Makes the names given in `dir` durable; a failure cannot undo them.
void sync_directory(const std::string& dir)
{
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

HXFile* hx_file_open_read(const char* path, HXFileOpened* opened)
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
    if (regular) opened->lock_waited = !lock_within_wait(fd, LOCK_SH);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HX_FILE_READ_TIME_MS);
    return new HXFile{fd, regular, deadline};
}

HXFileReadStatus hx_file_read(HXFile* in, char* buf, size_t n, size_t* got, std::string* reason)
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

HXFile* hx_file_open(const std::string& path, bool write, HXFileError* e)
{
    return opened(open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), e);
}

HXFile* hx_file_create(const std::string& path, unsigned mode, HXFileError* e)
{
    for (;;) {
        HXFile* f = opened(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode), e);
        if (!f) return nullptr;
        // Between the open and the lock a sweep (hx_file_remove_unlocked)
        // may have taken the unlocked file for a dead save's and removed
        // it: then the name is free again.
        flock(f->fd, LOCK_EX);
        struct stat held;
        struct stat named;
        if (fstat(f->fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            return f;
        }
        hx_file_close(f);
    }
}

void hx_file_close(HXFile* f)
{
    close(f->fd);  // and with it the lock
    delete f;
}

bool hx_file_lock(HXFile* f, bool exclusive, HXFileError* e)
{
    return lock_within_wait(f->fd, exclusive ? LOCK_EX : LOCK_SH) || fail(e, errno);
}

bool hx_file_info(HXFile* f, HXFileInfo* info)
{
    struct stat st;
    if (fstat(f->fd, &st) != 0) return false;
    *info = info_of(st);
    return true;
}

bool hx_file_stat(const std::string& path, HXFileInfo* info, HXFileError* e)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return fail(e, errno);
    *info = info_of(st);
    return true;
}

bool hx_file_read_at(HXFile* f, uint64_t offset, char* buf, size_t n, size_t* got, HXFileError* e)
{
    ssize_t r;
    while ((r = pread(f->fd, buf, n, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
    }
    if (r < 0) return fail(e, errno);
    *got = static_cast<size_t>(r);
    return true;
}

bool hx_file_write_at(HXFile* f, uint64_t offset, const char* bytes, size_t n, HXFileError* e)
{
    while (n > 0) {
        const ssize_t w = pwrite(f->fd, bytes, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return fail(e, w < 0 ? errno : ENOSPC);
        bytes += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

bool hx_file_next_data(HXFile* f, uint64_t from, uint64_t size, uint64_t* start, uint64_t* end)
{
    if (from >= size) return false;
    *start = from;
    *end = size;
#ifdef SEEK_DATA
    const off_t data = lseek(f->fd, static_cast<off_t>(from), SEEK_DATA);
    if (data < 0) return errno != ENXIO;  // ENXIO: only a hole follows; others: tell no holes
    const off_t hole = lseek(f->fd, data, SEEK_HOLE);
    *start = static_cast<uint64_t>(data);
    if (hole > data) *end = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
#else
    (void)f;
#endif
    return *start < *end;
}

bool hx_file_resize(HXFile* f, uint64_t size, HXFileError* e)
{
    return ftruncate(f->fd, static_cast<off_t>(size)) == 0 || fail(e, errno);
}

bool hx_file_flush(HXFile* f, HXFileError* e)
{
    return fsync(f->fd) == 0 || fail(e, errno);
}

bool hx_file_take_owner(HXFile* f, const HXFileInfo& like)
{
    struct stat now;
    if (fchown(f->fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(like.group)) != 0) {
        // anyone may "give" a file to the owner and group it has already
        if (fstat(f->fd, &now) != 0 || now.st_uid != like.owner || now.st_gid != like.group) return false;
    }
    return fchmod(f->fd, like.mode) == 0;
}

bool hx_file_resolve(const char* path, std::string* target, HXFileError* e)
{
    std::string current = path;
    for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail(e, errno);
            *target = current;
            return true;
        }
        const std::string dir = hx_file_directory(current);
        if (!S_ISLNK(st.st_mode)) {
            *target = current;
            return true;
        }
        if (protected_link(dir, st)) return fail(e, EACCES);
        std::vector<char> to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
        const ssize_t n = readlink(current.c_str(), to.data(), to.size() - 1);
        if (n <= 0) return fail(e, n < 0 ? errno : ENOENT);
        std::string next(to.data(), static_cast<size_t>(n));
        current = next[0] == '/' ? next : dir + next;
    }
    return fail(e, ELOOP);
}

std::string hx_file_directory(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool hx_file_rename(const std::string& from, const std::string& to, bool replace, HXFileError* e)
{
    if (replace ? rename(from.c_str(), to.c_str()) != 0 : link(from.c_str(), to.c_str()) != 0) return fail(e, errno);
    if (!replace) unlink(from.c_str());
    sync_directory(hx_file_directory(to));
    return true;
}

bool hx_file_remove(const std::string& path, HXFileError* e)
{
    if (unlink(path.c_str()) != 0) return fail(e, errno);
    sync_directory(hx_file_directory(path));
    return true;
}

void hx_file_remove_unlocked(const std::string& dir, const char* prefix)
{
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    while (const dirent* entry = readdir(d)) {
        if (strncmp(entry->d_name, prefix, strlen(prefix)) != 0) continue;
        const int fd = openat(dirfd(d), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held;
        struct stat named;
        // the lock first, then the name checked to be still this file
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            fstatat(dirfd(d), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev) {
            unlinkat(dirfd(d), entry->d_name, 0);
        }
        close(fd);
    }
    closedir(d);
}

uint64_t hx_file_process_id()
{
    return static_cast<uint64_t>(getpid());
}

int64_t hx_file_user()
{
    return geteuid();
}
