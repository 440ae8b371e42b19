// hx_file on POSIX systems: file descriptors, flock(2) locks (which die with
// the process that holds them), fsync(2), rename(2) and link(2).
#include "hx_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hx_internal {

// Owns the descriptor from `opened` until `close`, which also ends any lock taken through it.
struct File {
    int fd;
};

namespace {

// Reads errno, so it must run straight after the failed call. Every field of `*e` is rewritten,
// and the constant false lets callers end with `call == 0 || fail(e)`.
bool fail(FileError* e)
{
    e->reason = strerror(errno);
    e->missing = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;  // no file can be there
    e->exists = errno == EEXIST;
    e->busy = errno == EWOULDBLOCK;
    return false;
}

File* opened(int fd, FileError* e)
{
    if (fd < 0) {
        fail(e);
        return nullptr;
    }
    return new File{fd};
}

}  // namespace

File* open_existing(const std::string& path, bool write, FileError* e)
{
    // With O_NONBLOCK, opening a FIFO for writing while nobody reads it fails at once instead of
    // hanging.
    const int flags = (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    return opened(open(path.c_str(), flags), e);
}

File* create_locked(const std::string& path, int64_t owner, int64_t group, FileError* e)
{
    File* f = opened(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), e);
    // Done before the lock is taken and only where the ids differ from this process's. A refusal
    // is tolerated: the file then stays this user's. A `group` of -1 reaches fchown as "leave the
    // group alone".
    if (f && owner >= 0 && (owner != geteuid() || group != getegid())) {
        [[maybe_unused]] const int given = fchown(f->fd, static_cast<uid_t>(owner), static_cast<gid_t>(group));
    }
    if (f && !lock(f, e)) {  // only root could have opened it meanwhile
        close(f);
        unlink(path.c_str());
        return nullptr;
    }
    return f;
}

File* take_abandoned(const std::string& path, int64_t owner, FileError* e)
{
    File* f = opened(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY), e);
    if (!f) {
        // Anything but a missing path counts as busy, including a symbolic link, which O_NOFOLLOW
        // refuses to open.
        e->busy = !e->missing;
        return nullptr;
    }
    struct stat held, named;
    // a file another user planted there must never become the keymap
    const bool ours = fstat(f->fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 1 &&
                      (held.st_uid == geteuid() || static_cast<int64_t>(held.st_uid) == owner);
    // the name must still be this file once it is locked: a save that
    // renamed it over its target has just let go of it
    if (ours && lock(f, e) && lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
        return f;
    }
    close(f);
    e->busy = true;
    return nullptr;
}

bool lock_in_use(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // A path that cannot be opened for another reason, such as a missing file, counts as not in
    // use.
    if (fd < 0) return errno == EACCES;  // another user's
    // The probe asks for a shared lock, so it collides with the exclusive lock of `lock` but not
    // with another probe. Closing the descriptor gives it up again.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

bool lock(File* f, FileError* e)
{
    // flock belongs to the open file, not the process, so a second open of the same path is
    // refused even within one process. That refusal is EWOULDBLOCK, which `fail` turns into
    // `busy`.
    return flock(f->fd, LOCK_EX | LOCK_NB) == 0 || fail(e);
}

void close(File* f)
{
    ::close(f->fd);
    delete f;
}

// The initialiser below is positional: its order must stay that of FileInfo's fields. The mask
// drops the file type, so a regular file's 0100644 is stored as 0644.
bool info(File* f, FileInfo* out)
{
    struct stat st;
    if (fstat(f->fd, &st) != 0) return false;
    *out = {S_ISREG(st.st_mode),
            static_cast<uint64_t>(st.st_size),
            static_cast<uint64_t>(st.st_nlink),
            static_cast<uint32_t>(st.st_mode & 07777),
            st.st_uid,
            st.st_gid,
            static_cast<uint64_t>(st.st_dev),
            static_cast<uint64_t>(st.st_ino)};
    return true;
}

bool read_at(File* f, uint64_t offset, char* buf, size_t n, size_t* got, FileError* e)
{
    ssize_t r;
    do {
        r = pread(f->fd, buf, n, static_cast<off_t>(offset));
    } while (r < 0 && errno == EINTR);
    // Zero bytes is a success with `*got` 0, which `read_up_to` takes as the end of the file.
    if (r < 0) return fail(e);
    *got = static_cast<size_t>(r);
    return true;
}

bool write_at(File* f, uint64_t offset, const char* bytes, size_t n, FileError* e)
{
    // pwrite may take fewer bytes than asked: with 10 to write at offset 100 and 4 taken, the next
    // round writes 6 at 104. On failure, the earlier rounds' bytes stay written.
    while (n > 0) {
        const ssize_t w = pwrite(f->fd, bytes, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(e);
        bytes += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

bool resize(File* f, uint64_t size, FileError* e)
{
    return ftruncate(f->fd, static_cast<off_t>(size)) == 0 || fail(e);
}

bool flush(File* f, FileError* e)
{
    return fsync(f->fd) == 0 || fail(e);
}

bool keep_attributes(File* f, const FileInfo& like, FileError* e)
{
    const bool other_owner = like.owner >= 0 && (like.owner != geteuid() || like.group != getegid());
    if (other_owner && fchown(f->fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(like.group)) != 0) {
        return fail(e);
    }
    // The mode comes after the owner because a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    return fchmod(f->fd, static_cast<mode_t>(like.mode)) == 0 || fail(e);
}

uint32_t new_file_mode()
{
    // umask can only be read by setting it, so the old mask is put back at once. A mask of 027
    // gives 0640.
    const mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

std::string resolve_link(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string at = path;
    // a link to a file not made yet leads to where creating it would
    for (int hops = 0; hops < 40; ++hops) {
        // Succeeds only when the whole chain exists; otherwise the loop follows one link by hand
        // and tries again. The 40 hops bound a cycle of links, which ends with `path` returned
        // unchanged.
        char* resolved = realpath(at.c_str(), nullptr);
        if (resolved) {
            at = resolved;
            free(resolved);
            return at;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
        // `at` is no link, or nothing is there yet: this is the name that creating the file would
        // use.
        if (n <= 0) return at;
        const size_t slash = at.find_last_of('/');
        // A relative target counts from the link's own directory: `cfg/keys` leading to `../k.map`
        // becomes `cfg/../k.map`.
        const std::string dir = slash == std::string::npos ? "" : at.substr(0, slash + 1);
        at = target[0] == '/' ? std::string(target, static_cast<size_t>(n))
                              : dir + std::string(target, static_cast<size_t>(n));
    }
    return path;
}

bool link_new(const std::string& existing, const std::string& name, FileError* e)
{
    return link(existing.c_str(), name.c_str()) == 0 || fail(e);
}

bool rename_over(File*, const std::string& from, const std::string& to, FileError* e)
{
    if (rename(from.c_str(), to.c_str()) != 0) return fail(e);
    // the rename is on the disk once its directory is; a file system that
    // cannot sync a directory has done all it can
    const size_t slash = to.find_last_of('/');
    // `a/b/keys` gives `a/b`, a bare `keys` gives `.`, and `/keys` gives `/`, where the substring
    // would be empty.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
    return true;
}

bool remove(const std::string& path)
{
    return unlink(path.c_str()) == 0;
}

}  // namespace hx_internal
