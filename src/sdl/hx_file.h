// hx_file: the file-system primitives that the keymap library's reader and
// its save policy (hx_save) stand on, one small set that hx_file_posix.cpp
// and hx_file_win.cpp each supply; every policy is written once above them.
// Private to the library. Paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hx_internal {

#ifdef _WIN32
inline constexpr char EOL[] = "\r\n";  // what a text stream writes for '\n'
#else
inline constexpr char EOL[] = "\n";
#endif

struct File;  // an open file

struct FileError {
    std::string reason;    // the system's text
    bool missing = false;  // nothing at the path
    bool exists = false;   // something is at the name already
    bool busy = false;     // another program holds the lock
};

struct FileInfo {
    bool regular = false;  // not a directory, device, FIFO or socket
    uint64_t size = 0;
    uint64_t links = 1;  // hard links
    uint32_t mode = 0;   // permission bits (Windows: attributes)
    int64_t owner = -1;  // -1 where there are none (Windows)
    int64_t group = -1;
    uint64_t device = 0;
    uint64_t inode = 0;
};

inline bool same_file(const FileInfo& a, const FileInfo& b)
{
    return a.device == b.device && a.inode == b.inode;
}

// Opens an existing file, following links as the system does; a FIFO's open
// does not wait for a writer.
File* open_existing(const std::string& path, bool write, FileError* e);

// Creates a file that must not exist yet (e->exists when something does),
// that only its owner can open, and holds its lock: the lock a save takes.
// It is first given `owner` and `group` where they are not -1 and the system
// lets it, so that they can take it over should this process die.
File* create_locked(const std::string& path, int64_t owner, int64_t group, FileError* e);

// Opens and locks a lock file that nobody holds (its save was killed), when it
// is a regular file of this user's or of `owner` with no other name; null
// (e->busy) when someone holds it or it is not one to take.
File* take_abandoned(const std::string& path, int64_t owner, FileError* e);

// Whether a lock file at `path` is held by a save (or cannot be looked at).
bool lock_in_use(const std::string& path);

// Locks the open file itself, without waiting (e->busy when held).
bool lock(File* f, FileError* e);

void close(File* f);
bool info(File* f, FileInfo* out);
bool read_at(File* f, uint64_t offset, char* buf, size_t n, size_t* got, FileError* e);
bool write_at(File* f, uint64_t offset, const char* bytes, size_t n, FileError* e);
bool resize(File* f, uint64_t size, FileError* e);
bool flush(File* f, FileError* e);

// Gives `f` the mode of `like` and, where they differ from this user's, its
// owner and group (an owner of -1 keeps this user's); false when refused.
bool keep_attributes(File* f, const FileInfo& like, FileError* e);

// The mode a file created now by the standard library would get.
uint32_t new_file_mode();

// The file that `path` names: where its last component is a symbolic link,
// the file the link leads to (or, for a file not made yet, would), every link
// resolved; otherwise `path` itself.
std::string resolve_link(const std::string& path);

// Gives the existing file a second name that must not exist yet (e->exists).
bool link_new(const std::string& existing, const std::string& name, FileError* e);

// Renames the open file `f` at `from` over `to`, durably.
bool rename_over(File* f, const std::string& from, const std::string& to, FileError* e);

bool remove(const std::string& path);

// Reads `f` from its start until its end or until `out` holds more than
// `limit` bytes. A short read is not the end: a disk that fails partway
// gives the bytes before the fault first, and the fault only at the next read.
inline bool read_up_to(File* f, size_t limit, std::string* out, FileError* e)
{
    out->clear();
    char buf[64 * 1024];
    for (size_t got = 1; got > 0 && out->size() <= limit;) {
        if (!read_at(f, out->size(), buf, sizeof buf, &got, e)) return false;
        out->append(buf, got);
    }
    return true;
}

}  // namespace hx_internal
