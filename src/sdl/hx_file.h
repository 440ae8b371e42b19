// hx_file: the keymap library's access to the file system, and the one
// place where the platforms differ. hx_file_posix.cpp serves Linux and the
// other POSIX systems, hx_file_win.cpp serves Windows; the build compiles
// one of them. Private to the library: not installed, not for the runtime.
//
// Paths are the caller's bytes (UTF-8 on Windows), of any length the file
// system takes. Every call is self-contained: files are opened and closed
// within it, but for the file hx_file_open_read hands out, which
// hx_file_close closes.
//
// Locks: a save that writes into an existing file holds an exclusive
// advisory lock on it (flock on POSIX, LockFileEx on Windows) while it does,
// and hx_file_open_read takes a shared one on a regular file while it is
// read, so that the library's loads and saves in other processes never see
// each other's half-written file. Either waits at most LOCK_WAIT_MS for the
// other; a load that gave up reads the file as it is, and says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// How long a load or a save waits for another's lock on the file.
inline constexpr int HX_FILE_LOCK_WAIT_MS = 5000;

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

// A file open for reading, from hx_file_open_read to hx_file_close.
struct HXFileIn;

// What hx_file_open_read found besides the file.
struct HXFileOpened {
    bool missing = false;      // nothing at the path (on failure)
    std::string reason;        // the system's text for a failure
    bool lock_waited = false;  // a save held its lock past HX_FILE_LOCK_WAIT_MS: read as it is
    // An earlier save into the file itself was cut short: this file beside
    // it holds the bytes it had before (empty when there is none).
    std::string old_bytes_at;
};

// Opens `path` for reading bytes as they are (no line-end translation, no
// end-of-file character). Never waits for a writer: a FIFO nobody writes to
// opens. On failure returns null and fills `opened`.
HXFileIn* hx_file_open_read(const char* path, HXFileOpened* opened);

enum HXFileReadStatus {
    HX_FILE_DATA,       // *got > 0 bytes were read
    HX_FILE_END,        // the end of the file
    HX_FILE_FAILED,     // a read error; *reason says which
    HX_FILE_TIMED_OUT,  // not a regular file, and HX_FILE_READ_TIME_MS have passed since its opening
};

// Reads up to `n` bytes. A regular file is read as the system reads it.
// Anything else is read as far as it has bytes at hand, waiting for more
// only until HX_FILE_READ_TIME_MS after its opening. A terminal whose other
// end hung up (or any such file the system flags an error on) is a read
// error, not an end: bytes sent just before may have been dropped.
HXFileReadStatus hx_file_read(HXFileIn* in, char* buf, size_t n, size_t* got, std::string* reason);

// The size of a regular file; false for any other kind of file.
bool hx_file_regular_size(HXFileIn* in, uint64_t* size);

void hx_file_close(HXFileIn* in);

// Makes the file at `path` hold exactly `bytes`. Returns true once the new
// contents are on the disk.
//
// A symbolic link is followed and kept: the file it points to is replaced.
// An existing file keeps its permission bits and, where the saver may set
// them, its owner and group. A file that exists but may not be written, or
// that is not a regular file, is left alone.
//
// The usual way: the bytes go to a new file in the same directory, which is
// flushed and then takes the old file's place in one step, so that at no
// instant, a crash or a full disk included, does the file hold anything but
// its old or its new contents. The new file has no name until it is
// complete where the system allows that (Linux, with /proc mounted), and
// otherwise a name starting ".hx_keymap_save-" and the saver's process id;
// each save removes such files that processes no longer running left in the
// directory, but for a file whose lock its save still holds (a save in
// another process-id namespace sharing the directory).
//
// In place: when the directory does not let the saver create files, when
// the file has other hard links (which would keep the old contents), and
// when a new file could not be given the old one's owner and group, the
// bytes are written into the existing file under an exclusive lock, every
// write and the flush checked, and the old bytes put back when any of them
// fails. Before that, where the directory takes new files, the
// old bytes are copied whole and flushed to a file beside it,
// ".hx_keymap_old-" and 16 hexadecimal digits drawn from the file's name,
// removed once the new bytes are on the disk: a crash meanwhile leaves them
// there, and the next load says so. A copy left by an
// earlier cut-short save is kept as it is: it holds older whole bytes. In a
// directory that refuses new files a crash midway leaves the file cut.
//
// On failure returns false and sets *why to the rest of one diagnostic line,
// which names the path as given and the reason:
//   "cannot open 'PATH' for writing"  (the file may not be written, or cannot be created)
//   "cannot resolve 'PATH': REASON"   (a symbolic-link loop or an over-long chain)
//   "cannot write 'PATH': REASON"     (writing, flushing or closing failed)
//   "cannot replace 'PATH': REASON"   (the new file could not take the old one's place)
// In every such case the file at `path` is as it was.
bool hx_file_replace(const char* path, const std::string& bytes, std::string* why);

// A new file that hx_file_write_new fills.
struct HXFileOut;

// Appends `n` bytes to the new file; false when writing fails.
bool hx_file_out_write(HXFileOut* out, const char* bytes, size_t n);

// Empties the new file, to fill it again from its start; false on failure.
bool hx_file_out_restart(HXFileOut* out);

// Fills the new file through `out`. False when it cannot, with *why set to
// the rest of a diagnostic line, or left empty when a write failed.
typedef bool (*HXFileFill)(void* context, HXFileOut* out, std::string* why);

// Makes a new file in `to`'s directory, has `fill` write its bytes, flushes
// it and gives it the name `to`, as a save's new file takes its name: an
// older file there is replaced whole, and a symbolic or hard link standing
// there is replaced, never written through. The new file is no more open
// to others than `like`, where that is a regular file (POSIX). On failure
// nothing at `to` changes; *why is the fill's, or one of the save's.
bool hx_file_write_new(const char* to, const char* like, HXFileFill fill, void* context, std::string* why);
