// hx_file: the keymap library's access to the file system, the one place
// where the platforms differ (hx_file_posix.cpp, hx_file_win.cpp; the build
// compiles one). Each call is one step the system offers; what a save does
// with them is written once, in hx_save.cpp. Private to the library. Paths
// are the caller's bytes (UTF-8 on Windows), of any length.
//
// Locks are advisory (flock; LockFileEx on one byte past any keymap): they
// bind the library's loads and saves in every process, and no other program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The line end the config-file writer uses: what a text stream writes for
// '\n' on the platform.
#ifdef _WIN32
inline constexpr char HX_FILE_EOL[] = "\r\n";
#else
inline constexpr char HX_FILE_EOL[] = "\n";
#endif

// How long, in all, a file that is not a regular one (a FIFO, a pipe, a
// terminal, a serial port) is read, from its opening: long enough for any
// writer that has its keymap at hand, short enough that a user who pointed
// the program at the wrong thing, or at a writer that trickles its bytes
// for ever, is not held.
inline constexpr int HX_FILE_READ_TIME_MS = 2000;

// How long a call waits for another program's lock on a file: a keymap's
// save holds it for milliseconds, so a longer hold is a program that keeps
// it, and the user is told rather than kept waiting.
inline constexpr int HX_FILE_LOCK_WAIT_MS = 1000;

// A digest of a run of bytes, the same whatever blocks they come in: eight
// bytes at a time, each word mixed in with a multiply and a shift, so that
// a change anywhere changes the result. For telling whether a file changed,
// not against an adversary who could as well write the file while it is
// saved.
struct HXDigest {
    uint64_t value = 0x9E3779B97F4A7C15u;
    uint64_t length = 0;
    unsigned char pending[8] = {};
};

inline void hx_digest_add(HXDigest* d, const char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        d->pending[d->length++ % 8] = static_cast<unsigned char>(bytes[i]);
        if (d->length % 8 != 0) continue;
        uint64_t word;
        memcpy(&word, d->pending, 8);
        d->value = (d->value ^ word) * 0x100000001B3u;
        d->value ^= d->value >> 29;
    }
}

inline uint64_t hx_digest_value(const HXDigest& d)
{
    uint64_t tail = 0;
    memcpy(&tail, d.pending, d.length % 8);
    uint64_t v = (d.value ^ tail ^ d.length) * 0xFF51AFD7ED558CCDu;
    return v ^ (v >> 33);
}

// An open file, from an hx_file_open_* or hx_file_create to hx_file_close.
struct HXFile;

// Why a call failed: its kind, to act on, and the system's own text
// ("Permission denied", "Read-only file system") for the user.
enum HXFileFailure {
    HX_FILE_OK,
    HX_FILE_MISSING,  // nothing at the path
    HX_FILE_EXISTS,   // something is at the name already
    HX_FILE_DENIED,   // the user or the file system may not do this here
    HX_FILE_LOCKED,   // another program held the lock past HX_FILE_LOCK_WAIT_MS
    HX_FILE_OTHER,
};

struct HXFileError {
    HXFileFailure kind = HX_FILE_OK;
    std::string reason;
};

// What the system knows of a file. On Windows `device` is the volume's
// serial number, `inode` the file index, `mode` the file's attributes, and
// there is no owner or group (-1).
struct HXFileInfo {
    bool regular = false;  // not a directory, a device, a FIFO or a link
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    uint64_t links = 0;  // hard links
    uint32_t mode = 0;   // permission bits
    int64_t owner = -1;
    int64_t group = -1;
};

// What hx_file_open_read found besides the file.
struct HXFileOpened {
    bool missing = false;      // nothing at the path (on failure)
    std::string reason;        // the system's text for a failure
    bool lock_waited = false;  // another program held the lock past HX_FILE_LOCK_WAIT_MS: read as it is
};

// Opens `path` for reading bytes as they are (no line-end translation, no
// end-of-file character), following links. Never waits for a writer: a
// FIFO nobody writes to opens. A regular file is read under a shared lock,
// waited for at most HX_FILE_LOCK_WAIT_MS. On failure returns null and
// fills `opened`.
HXFile* hx_file_open_read(const char* path, HXFileOpened* opened);

enum HXFileReadStatus {
    HX_FILE_DATA,       // *got > 0 bytes were read
    HX_FILE_END,        // the end of the file
    HX_FILE_FAILED,     // a read error; *reason says which
    HX_FILE_TIMED_OUT,  // not a regular file, and HX_FILE_READ_TIME_MS have passed since its opening
};

// Reads up to `n` bytes at the file's position. A regular file is read as the system reads it.
// Anything else is read as far as it has bytes at hand, waiting for more
// only until HX_FILE_READ_TIME_MS after its opening. A terminal whose other
// end hung up (or any such file the system flags an error on) is a read
// error, not an end: bytes sent just before may have been dropped.
HXFileReadStatus hx_file_read(HXFile* in, char* buf, size_t n, size_t* got, std::string* reason);

// Opens the existing file `path` for reading, and with `write` for writing
// too, not following a link at its last step. Unlocked.
HXFile* hx_file_open(const std::string& path, bool write, HXFileError* e);

// Makes a new regular file at `path`, open for reading and writing, with
// the permission bits `mode` less the umask (POSIX); HX_FILE_EXISTS for
// anything at the name, a dangling link included, so no one else can have
// put it there. Locked exclusively from the start, so that
// hx_file_remove_unlocked leaves it while it is open.
HXFile* hx_file_create(const std::string& path, unsigned mode, HXFileError* e);

// Lets go of the file's lock and closes it.
void hx_file_close(HXFile* f);

// Closes the file it holds, if any, when it goes, however a call ends.
struct HXFileHeld {
    HXFile* f = nullptr;
    ~HXFileHeld()
    {
        if (f) hx_file_close(f);
    }
};

// Takes a shared or an exclusive lock, waiting at most
// HX_FILE_LOCK_WAIT_MS for another holder (HX_FILE_LOCKED after that).
bool hx_file_lock(HXFile* f, bool exclusive, HXFileError* e);

bool hx_file_info(HXFile* f, HXFileInfo* info);

// What is at `path`, without following a link at its last step.
bool hx_file_stat(const std::string& path, HXFileInfo* info, HXFileError* e);

// Reads up to `n` bytes at `offset`; *got 0 at the end.
bool hx_file_read_at(HXFile* f, uint64_t offset, char* buf, size_t n, size_t* got, HXFileError* e);
bool hx_file_write_at(HXFile* f, uint64_t offset, const char* bytes, size_t n, HXFileError* e);

// The next run of data at or after `from`, as [*start, *end): a hole, which
// reads as zeros and takes no disk, lies between two runs. False when no
// data follows. Where the system cannot tell holes, all is data.
bool hx_file_next_data(HXFile* f, uint64_t from, uint64_t size, uint64_t* start, uint64_t* end);

bool hx_file_resize(HXFile* f, uint64_t size, HXFileError* e);

// Puts the file's bytes on the disk.
bool hx_file_flush(HXFile* f, HXFileError* e);

// Gives the new file the owner, group and permission bits of `like`. False
// when the owner or the group cannot be given (only root may give a file
// away); on Windows there is nothing to give.
bool hx_file_take_owner(HXFile* f, const HXFileInfo& like);

// The file `path` names once symbolic links are followed as opening it
// would follow them; a path, or a dangling link's target, where nothing is
// yet is given back as it stands. Like the kernel's fs.protected_symlinks,
// a link in a sticky directory that everyone may write is not followed
// (HX_FILE_DENIED) when neither the directory's owner nor this user owns
// it.
bool hx_file_resolve(const char* path, std::string* target, HXFileError* e);

// The directory part of `path`, its last separator included; "" for a
// bare file name.
std::string hx_file_directory(const std::string& path);

// Gives the file at `from` the name `to` in the same directory, also while
// it is open here. With `replace`, whatever was at `to` is replaced in one
// step; without, it fails with HX_FILE_EXISTS when anything is there
// (link() and then unlink(), or a rename that may not replace). Like
// hx_file_remove, the change is on the disk when the call returns.
bool hx_file_rename(const std::string& from, const std::string& to, bool replace, HXFileError* e);

bool hx_file_remove(const std::string& path, HXFileError* e);

// Removes each regular file in `dir` whose name starts with `prefix` and
// whose lock nobody holds: a save that made it holds the lock until it
// renames it.
void hx_file_remove_unlocked(const std::string& dir, const char* prefix);

// This process's id and this user's, for names and for telling own files.
uint64_t hx_file_process_id();
int64_t hx_file_user();
