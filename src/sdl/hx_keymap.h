// hx_keymap: the Halcyra keymap library.
//
// The keymap ties action names to host keys (SDL keycodes). Each entry also
// carries two 16-bit values that the runtime looks up for the key: a button
// word of controller-style bits (key_val) and an offset on the game side
// (spec_off). The library holds one process-wide keymap (the "store"),
// fills it from the built-in defaults or from the config file, writes the
// config file, and answers the runtime's lookups.
//
// Threads: the read-only calls (hx_keymap_entries, the four lookups,
// hx_keymap_sdl_key_token, hx_keymap_load_report) may run on any number of
// threads at once, on a store never loaded too: the first of them fills it
// with the defaults, once, while the others wait. Every other call
// (hx_keymap_load, hx_keymap_load_defaults, hx_keymap_save,
// hx_keymap_save_keeping, hx_keymap_file_changed, hx_keymap_set_log) must
// not overlap any call of the library on another
// thread: it must happen before or after them, as joining a thread or
// taking a mutex both sides take makes it. So a runtime that reloads the
// keymap while its game thread looks keys up keeps the lookups out while
// the load runs (loads on the game thread between frames, or holds a
// std::shared_mutex around both: shared for the lookups, exclusive for the
// load), and after the load drops every action name and entry array it got
// before, which the load freed (see Lifetime). Only the token buffer of
// hx_keymap_sdl_key_token is per thread.
//
// Lifetime: every pointer the store hands out (the entry array, action
// names) stays valid until the next hx_keymap_load or
// hx_keymap_load_defaults, which replace the store wholesale.
//
// Lazy fill: hx_keymap_entries and the four lookups fill an empty store with
// the built-in defaults first, silently, so a runtime that never loads a
// file still gets the default keymap.
//
// Lookups: the four lookups answer from an index built with the store, so
// each costs about one hash-table probe (a few nanoseconds) whatever the
// keymap's size, and answers exactly what scanning the entries in order, as
// each lookup describes, would.
//
// Diagnostics go to the standard error stream, one line each, starting
// "hx_keymap: " (reading) or "hx_keymap_save: " (writing), unless the
// runtime takes them with hx_keymap_set_log. Text quoted from a file, and
// every path, shows its control characters escaped, so that neither can
// forge a line or garble a terminal: C0 ones and DEL as \r, \n, \t or
// \x1B, C1 ones (U+0080 to U+009F in UTF-8) as \u0080 to \u009F.
//
// Failures: no call throws. A call that returns bool returns false for a
// null pointer argument (but for those documented as optional) and when
// memory runs out ("hx_keymap: out of memory" or "hx_keymap_save: out of
// memory"); hx_keymap_load then leaves the defaults in the store and
// reports a file it opened as read in part (HX_KEYMAP_FILE_PARTIAL).
//
// Config file (default "halcyra_keymap.cfg" in the working directory), one
// record per line, LF or CR LF line ends:
//
//     # comment: from the first '#' to the end of the line
//     <ACTION> <SDL_KEY> [key=<number>] [spec=<number>]
//
// Fields are separated by runs of spaces and tabs. ACTION is any token,
// case-sensitive. SDL_KEY is a key token (see hx_keymap_sdl_key_token),
// matched without regard to case. Numbers are read like strtoul with base 0
// (decimal, 0x hex, leading-0 octal) and must not exceed 0xFFFF; the last
// key= or spec= of a line wins. A line is read whole up to
// HX_KEYMAP_MAX_LINE characters; a longer line is skipped whole, with a
// message giving its line number, and so is a line holding a NUL byte. A
// UTF-8 byte-order mark at the start of the file is skipped. A file in
// UTF-16 or UTF-32 of either byte order is read as the text it is, turned
// into UTF-8 as it is read, and parsed as usual. It is told by its
// byte-order mark, or, without one, by a first line of ASCII characters,
// one in each code unit, that ends within the first read (64 KiB of a
// regular file) and has a character before its line end: such text puts
// NUL bytes beside every character, which UTF-8 text never holds, so a
// UTF-8 file is never taken for it, not even one whose second byte is NUL.
// What is not a character in such text (a lone surrogate, a value past
// U+10FFFF, a code unit cut short by the end of the file) is read as
// U+FFFD, the replacement character; a NUL character is a NUL byte, and
// its line is skipped.
//
// Linking: a static library by default (its users get HX_KEYMAP_STATIC
// defined by the CMake package or pkg-config); built with
// BUILD_SHARED_LIBS=ON it is a shared library that exports exactly what
// HX_KEYMAP_API marks below. Its code is C++: a program linked by a C
// compiler gets the C++ runtime from the CMake package, or from
// pkg-config --static --libs (on MinGW as static archives, so that it
// needs no DLL of the compiler's).
//
// Languages: the header is C as well as C++ (C99 or later), and every
// function has C linkage, so a C program, or another language's foreign
// function interface, calls the library by the functions' plain names.
#pragma once

#include <SDL_keycode.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(HX_KEYMAP_STATIC)
#define HX_KEYMAP_API
#elif defined(_WIN32)
#ifdef HX_KEYMAP_BUILDING
#define HX_KEYMAP_API __declspec(dllexport)
#else
#define HX_KEYMAP_API __declspec(dllimport)
#endif
#else
#define HX_KEYMAP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- version: the project's version (CMakeLists.txt's project() checks
// that these three match it) ----
#define HX_KEYMAP_VERSION_MAJOR 0
#define HX_KEYMAP_VERSION_MINOR 1
#define HX_KEYMAP_VERSION_PATCH 0

// The version of the library as it was built, "MAJOR.MINOR.PATCH": that of
// the HX_KEYMAP_VERSION_* macros it was compiled with, which a program
// linked with a shared library of another release does not share. A static
// string, never null.
HX_KEYMAP_API const char* hx_keymap_version(void);
// ---- end of version ----

// Longest line, line end excluded, that the reader parses. A keymap line is
// a few dozen characters; the limit keeps memory bounded on hostile input
// while leaving ample room for long comments.
#define HX_KEYMAP_MAX_LINE ((size_t)8192)

// Longest action name the reader takes. Well below the line limit, so every
// entry the reader accepts is written back (padded, with its options) as a
// line the reader accepts again.
#define HX_KEYMAP_MAX_ACTION ((size_t)4096)

// Most bytes the reader reads of one file: 16 MiB. A keymap is a few
// kilobytes; the limit stops a path that never ends (/dev/zero, a FIFO fed
// forever) from holding the caller for good, and bounds memory. At the
// limit a process that loads the file peaks at some 70 MB with the
// shortest lines ("a a", 4 bytes: 4.2 million entries) and at some 210 MB
// with a new action name on every line (see the memory note of
// hx_keymap_load); the editor, its rows beside the store, at some 310 MB
// with the shortest lines. The writer
// refuses to write a longer file; as it writes 22 bytes or more a line, it
// refuses to save those 4.2 million entries too.
#define HX_KEYMAP_MAX_FILE ((size_t)16 << 20)

// Most rejected lines one load reports one by one; the rest are counted in
// one closing line, so a file of garbage cannot flood the log.
#define HX_KEYMAP_MAX_REJECTION_MESSAGES ((size_t)100)

typedef struct KeyMapEntry {
    const char* action;   // action name, owned by the store (or the caller)
    SDL_Keycode sdl_key;  // host key; never 0 in the store
    uint16_t key_val;     // button word bound to the key; 0 for none
    uint16_t spec_off;    // game-side offset ("spec=" in the file); 0 for none
} KeyMapEntry;

// Replaces the store with the config file at `path` (null or "" means
// "halcyra_keymap.cfg"). When the file cannot be opened or yields no
// entry, the store gets the 46 built-in defaults instead. Reports the
// outcome:
//   "hx_keymap: loaded N entries from 'PATH' (M skipped)"
//   "hx_keymap: 'PATH' not found, using built-in defaults (46 entries)"
//   "hx_keymap: no 'halcyra_keymap.cfg' present, using built-in defaults (46 entries)"
//   "hx_keymap: 'PATH' produced 0 entries, falling back to defaults"
// A file that is there but cannot be opened (permission denied, on Windows
// a directory, a sharing violation or a device) gets the second or third
// line too, after one that gives the system's reason:
//   "hx_keymap: cannot open 'PATH': REASON"
// A file in UTF-16 or UTF-32 says so before its lines are read:
//   "hx_keymap: 'PATH' is UTF-16 text; read as such"
//   "hx_keymap: 'PATH' is UTF-32 text; read as such"
// and one line for every rejected record that has a reason (unknown key,
// bad key= or spec= value, unknown option, over-long line, a NUL byte, an
// action name that is over-long or holds a control character), up to
// HX_KEYMAP_MAX_REJECTION_MESSAGES, then
//   "hx_keymap: N more rejected lines of 'PATH' not shown"
// A line holding an action name alone is skipped without a message.
// Reading stops early, keeping what was read before, on a read error
// ("hx_keymap: cannot read 'PATH': REASON"; a directory opens on POSIX
// systems, but cannot be read; a terminal whose other end hung up is such
// an error, "Input/output error", as the bytes sent just before it may be
// lost), at HX_KEYMAP_MAX_FILE bytes
// ("hx_keymap: 'PATH' goes on past N bytes — the rest is not read"), and
// when a file that is not a regular one (a FIFO, a pipe, a terminal, a
// serial port) has not ended two seconds after it was opened, however its
// bytes trickle in
// ("hx_keymap: 'PATH' is not a regular file and did not end within 2000 ms — the rest is not read").
// In each case the line being read then is not parsed, whatever kind of
// file it is. A regular file is read as the system reads it. On Windows a
// character device (con, nul, com1, aux, and "aux.cfg", which names the
// device too) is not read at all: it counts as a file that cannot be
// opened, since a read of it can wait for ever.
// Numbers with a minus sign are refused unless they are zero.
// hx_keymap_load_report tells the caller what the load did.
//
// A save (see hx_keymap_save) holds a lock on the file that the load waits
// for, up to a second; a program that holds it longer is not waited for:
//   "hx_keymap: another program kept 'PATH' locked for over 1000 ms — read as it is"
// When a save into the file itself was cut short (a crash, a kill), the
// file may hold the new bytes over the old ones in part; the load says
// where the old ones are, whole, and reads the file as usual:
//   "hx_keymap: a save into 'PATH' was cut short; its bytes from before are in 'COPY'"
// COPY is ".hx_keymap_old-" and the file's device and inode numbers in
// hexadecimal (on Windows the volume's serial number and the file index),
// in the directory the path leads to once symbolic links are followed, so
// that a load through any hard link there finds it. Only a regular file
// owned by the keymap's owner or by the loading user, holding other bytes
// than the file, is named: what another user put at that name is not.
//
// Memory: a load takes some 80 KiB of buffers (210 KiB for UTF-16 or
// UTF-32 text) and at most some 13 bytes
// per byte of the file, whatever its lines and action names (12.3 measured
// at the worst: 16 MiB of lines such as "abc d", each naming a new action),
// beside the store it replaces, which is freed as the load ends.
// Which names the file holds does not change a load's time or memory, only
// how many there are and how long they are.
HX_KEYMAP_API void hx_keymap_load(const char* path);

// What the file of the last hx_keymap_load was.
typedef enum HXKeymapFileState {
    HX_KEYMAP_FILE_READ,        // read to its end
    HX_KEYMAP_FILE_MISSING,     // nothing at the path
    HX_KEYMAP_FILE_UNREADABLE,  // there, but could not be opened, or not a byte of it read
    HX_KEYMAP_FILE_PARTIAL,     // read in part: a read error, the size or time limit, or memory running out stopped it
} HXKeymapFileState;

// The text the file of the last hx_keymap_load was read as.
typedef enum HXKeymapEncoding {
    HX_KEYMAP_ENCODING_UTF8,   // UTF-8 or ASCII, as the library writes it (also for a file not read)
    HX_KEYMAP_ENCODING_UTF16,  // UTF-16, read as such
    HX_KEYMAP_ENCODING_UTF32,  // UTF-32, read as such
} HXKeymapEncoding;

// Why the reader skipped a line.
typedef enum HXKeymapSkip {
    HX_KEYMAP_SKIP_NONE,               // no line was skipped
    HX_KEYMAP_SKIP_NO_KEY,             // an action name alone, no key after it (skipped without a message)
    HX_KEYMAP_SKIP_UNKNOWN_KEY,        // the key token names no key
    HX_KEYMAP_SKIP_BAD_NUMBER,         // a key= or spec= option without a number from 0 to 0xFFFF
    HX_KEYMAP_SKIP_UNKNOWN_OPTION,     // an option other than key= and spec=
    HX_KEYMAP_SKIP_LONG_ACTION,        // an action name over HX_KEYMAP_MAX_ACTION characters
    HX_KEYMAP_SKIP_CONTROL_IN_ACTION,  // an action name holding a control character
    HX_KEYMAP_SKIP_LONG_LINE,          // a line over HX_KEYMAP_MAX_LINE characters
    HX_KEYMAP_SKIP_NUL_BYTE,           // a line holding a NUL byte
} HXKeymapSkip;

// Room for the text that the load report quotes from a skipped line, its
// terminating NUL included: a key token or an option of a real keymap takes
// a dozen characters.
#define HX_KEYMAP_SKIPPED_TEXT_SIZE 48

// What the last hx_keymap_load did, so that a caller can tell the user
// without reading the log. A load is clean when the file was read to its end
// as UTF-8 (or is missing), no line was skipped and no save into it was
// found cut short; a file of nothing but comments and blank lines loads
// clean, the defaults standing in for it. A UTF-16 or UTF-32 file is not
// clean, however well it read: a save writes it as UTF-8.
typedef struct HXKeymapLoadReport {
    HXKeymapFileState file;
    size_t loaded;       // entries taken from the file (0 when the defaults were used)
    size_t skipped;      // lines that were neither blank, nor only a comment, nor loaded
    bool defaults_used;  // the store holds the 46 built-in defaults in place of the file's entries
    // The first skipped line: its number (from 1; 0 when none was skipped),
    // why, and the text at fault as the messages quote it, control characters
    // escaped: the key token (HX_KEYMAP_SKIP_UNKNOWN_KEY), the whole option
    // (BAD_NUMBER, UNKNOWN_OPTION) or the action name (NO_KEY, LONG_ACTION,
    // CONTROL_IN_ACTION); "" for LONG_LINE and NUL_BYTE. A longer text keeps
    // its start and its end with "..." between them.
    size_t first_skipped_line;
    HXKeymapSkip first_skipped_why;
    char first_skipped_text[HX_KEYMAP_SKIPPED_TEXT_SIZE];
    size_t skipped_silently;  // of the skipped lines, those no message reported (HX_KEYMAP_SKIP_NO_KEY)
    // How many bytes of the file the load read, and a digest of them, by
    // which hx_keymap_file_changed tells a changed file: 0 bytes when there
    // was none, or it could not be opened.
    uint64_t bytes_read;
    uint64_t digest;
    // An earlier save into the file itself was cut short (see hx_keymap_load).
    bool save_cut_short;
    HXKeymapEncoding encoding;
} HXKeymapLoadReport;

// The report of the last hx_keymap_load; before the first, every field is
// zero (HX_KEYMAP_FILE_READ, nothing loaded). hx_keymap_load_defaults does
// not change it.
HX_KEYMAP_API HXKeymapLoadReport hx_keymap_load_report(void);

// Replaces the store with the 46 built-in defaults and reports
// "hx_keymap: loaded 46 built-in default entries".
HX_KEYMAP_API void hx_keymap_load_defaults(void);

// Writes `count` entries to the config file at `path`: a six-line header,
// then one line per entry, "%-10s %-10s" of action and key token, followed
// by " key=0x%X" and " spec=0x%X" for non-zero values. A null action is
// written as "?". The store is not touched.
//
// Only entries the reader reads back as they are get written: when one has
// an empty action name, one longer than HX_KEYMAP_MAX_ACTION or holding a
// space, tab, '#' or control character, or a key without a token, nothing is
// written and the call returns false with
//   "hx_keymap_save: cannot save entry I to 'PATH': REASON"
// naming the first such entry's index.
//
// A save that would write more than HX_KEYMAP_MAX_FILE bytes, which a load
// would not read whole, writes nothing and returns false with
//   "hx_keymap_save: cannot save N entries to 'PATH': the file would pass 16777216 bytes, where loads stop"
//
// How the file is replaced, and what holds on each way:
// - Usually the bytes go to a new file in the target's directory, which is
//   flushed and then renamed over the target: at no instant, a crash or a
//   full disk included, does the file hold anything but its old or its new
//   contents, and a load in any process reads one or the other whole. The
//   new file is made under the name ".hx_keymap_save-PID-N" (never over
//   anything already there) and holds a lock until it is renamed; a save
//   killed before the rename leaves it behind, and each later save in that
//   directory removes such files whose lock nobody holds, and nothing else.
// - In place: the bytes are written into the existing file when the
//   directory does not let the saver create files, when the file has other
//   hard links (a new file would leave them the old contents), and when a
//   new file could not be given the old one's owner and group. First the
//   old bytes are streamed (holes kept) into a new file, flushed, and only
//   then named ".hx_keymap_old-DEVICE-INODE" beside the file (see
//   hx_keymap_load), so that name only ever holds whole bytes; it goes once
//   the new bytes are on the disk, and puts the old ones back if a write or
//   the flush fails. A crash or a kill midway leaves the file part new and
//   part old (or, after the flush, all new), the copy whole, and the next
//   load names it. Where the directory refuses new files there is no copy,
//   and a crash midway leaves the file cut, with nothing to recover it from.
// - A copy that a cut-short save left is never reused, replaced or dropped
//   unseen: the next save into that file, either way, turns it into a
//   numbered backup (see hx_keymap_save_keeping), or removes it when it
//   holds what the file holds, and after that no load speaks of it:
//     "hx_keymap_save: the bytes that a cut-short save into 'PATH' kept are now in 'NAME.bak.N'"
//   Anything else at the copy's name (another user's file, link, directory
//   or FIFO) stops an in-place save, which writes nothing.
// The save locks the file exclusively (flock, or LockFileEx on Windows)
// while it works, which the library's loads and saves in every process
// wait for, so none of them sees a half-written file; programs that do not
// take the lock can. A lock that another program holds for over a second
// fails the save (see below). On Windows a rename that another process
// holding the file briefly refuses (a virus scanner, a sync client) is
// tried again for a second.
// A symbolic link is followed as opening the path would follow it, and
// keeps pointing at the (updated) file; as under Linux's
// fs.protected_symlinks, a link in a sticky directory that everyone may
// write (such as /tmp) is not followed unless the directory's owner or the
// saver owns it. An existing file keeps its permission bits; a file the
// saver may not write is left alone, as if it could not be opened. Returns
// true once the new contents are on the disk. On any failure returns
// false, leaves the old file as it was, and writes one line, or, for
// "cannot open", the system's reason in a line before it:
//   "hx_keymap_save: 'PATH': REASON"  ("Permission denied", "Read-only file system", ...)
//   "hx_keymap_save: cannot open 'PATH' for writing"  (may not write or create it)
//   "hx_keymap_save: cannot resolve 'PATH': REASON"   (a link loop, an over-long chain, a protected link)
//   "hx_keymap_save: cannot write 'PATH': REASON"
//   "hx_keymap_save: cannot write 'PATH': the file is locked by another program"
//   "hx_keymap_save: cannot write 'PATH': 'COPY', where its old bytes would be kept, is not this library's"
//   "hx_keymap_save: cannot replace 'PATH': REASON"
// A null or empty path or a null `entries` returns false silently and
// touches nothing; `count` 0 with a non-null array writes the header alone.
HX_KEYMAP_API bool hx_keymap_save(const char* path, const KeyMapEntry* entries, size_t count);

// What hx_keymap_save_keeping did, for a caller that shows it: the bytes
// it wrote, to compare with later (hx_keymap_file_changed), and the
// backups it made.
typedef struct HXKeymapSaved {
    uint64_t bytes;   // how many bytes were written (0 on failure)
    uint64_t digest;  // their digest, as a load's report gives it
    // The numbered backup of the file as it was on the disk, or null; the
    // name stays valid until the next save.
    const char* backup;
    // A cut-short save's old bytes, found beside the file and kept under
    // this numbered backup's name, or null; valid until the next save.
    const char* recovered;
    // A backup was asked for and could not be made: nothing was written.
    bool backup_failed;
} HXKeymapSaved;

// hx_keymap_save, and with `keep_old` the file as it is on the disk at that
// instant (an existing one; a link followed) is first kept as a backup:
// streamed through a fixed buffer, holes kept as holes, so that it takes
// no more disk than its source's data, with its source's permission bits.
// A backup never replaces anything: it takes the first of "TARGET.bak",
// "TARGET.bak.1", "TARGET.bak.2", ... at which nothing stands, TARGET being
// the file the path leads to, in one step that fails if the name was taken
// meanwhile; the save says so:
//   "hx_keymap_save: the old 'PATH' is kept as 'NAME'"
// When the backup cannot be made, nothing is written, `backup_failed` is
// set and the call returns false with
//   "hx_keymap_save: cannot keep a backup of 'PATH': REASON"
// Fills `saved` when it is not null, also on failure.
HX_KEYMAP_API bool hx_keymap_save_keeping(const char* path, const KeyMapEntry* entries, size_t count, bool keep_old,
                                          HXKeymapSaved* saved);

// Sets *changed to whether the file at `path` (null or "" as for
// hx_keymap_load) now holds other bytes than `bytes` bytes of `digest`:
// what a load read of it (its report's bytes_read and digest) or what a
// save wrote (HXKeymapSaved), so that a save over it would lose bytes
// unseen. A file created since a load that found none has changed; a file
// removed since has not, nothing of it being lost, nor has one that cannot
// be opened or is not a regular one (no save writes it). How the path is
// spelled does not matter. Reads at most HX_KEYMAP_MAX_FILE bytes: changes
// past them are not seen. Returns false for a null `path` or `changed` and
// when memory runs out.
HX_KEYMAP_API bool hx_keymap_file_changed(const char* path, uint64_t bytes, uint64_t digest, bool* changed);

// Receives one diagnostic: `line` is the whole line, byte for byte what
// would go to the standard error stream, its final '\n' included; valid
// during the call only. Called on the thread that made the library call
// that reports, before that call returns.
typedef void (*HXKeymapLogFn)(void* user, const char* line);

// Sends every later diagnostic of the library to `fn` with `user` instead
// of the standard error stream; a null `fn` goes back to the standard error
// stream. An exception `fn` throws is caught, and costs that line only: the
// call goes on as if `fn` had returned (it is not taken for memory running
// out).
//
// `fn` may call the read-only functions (hx_keymap_entries, the four
// lookups, hx_keymap_sdl_key_token, hx_keymap_load_report) while a load
// reports, and the load ends as it would otherwise: until the load's
// closing line ("loaded N entries", "not found", "no ... present",
// "produced 0 entries") they answer from the store as it was before the
// load, and hx_keymap_load_report gives the load's report so far. `fn` must
// not call hx_keymap_load or hx_keymap_load_defaults.
HX_KEYMAP_API void hx_keymap_set_log(HXKeymapLogFn fn, void* user);

// The store's entries in load order (filling an empty store with the
// defaults first). Stores the count through `out_count` when it is not
// null. Returns null only when the store is empty. Read-only for callers.
HX_KEYMAP_API const KeyMapEntry* hx_keymap_entries(size_t* out_count);

// The config-file token of `key`: "a".."z" and "0".."9" for letters and
// digits, a name such as "LEFT", "KP_8" or "ESCAPE" for named keys, and "?"
// for a keycode that has no token. Never null. A letter or digit token lives
// in a per-thread buffer that the next such call on the same thread
// overwrites; names are static.
HX_KEYMAP_API const char* hx_keymap_sdl_key_token(SDL_Keycode key);

// The values the store binds to `key`, merged over every entry for the key
// in store order: the first entry gives both values, later entries replace
// a value only with a non-zero one. Writes both outputs when the pointers
// are not null, zeros when nothing is bound. Returns whether any entry has
// `key`.
HX_KEYMAP_API bool hx_keymap_lookup_sdl(SDL_Keycode key, uint16_t* out_key_val, uint16_t* out_spec_off);

// The action of the first entry whose key_val is exactly `bit` and whose
// spec_off is 0; null when there is none.
HX_KEYMAP_API const char* hx_keymap_action_of_bit(uint16_t bit);

// The action of the first entry bound to `key`; null when there is none.
HX_KEYMAP_API const char* hx_keymap_sdl_to_action(SDL_Keycode key);

// The key of the first entry whose action is `action` (case-sensitive).
// When no entry has it, `action` is read as a key token instead ("PGDN"
// gives SDLK_PAGEDOWN); 0 when it is not one either, and for null.
HX_KEYMAP_API SDL_Keycode hx_keymap_action_to_sdl(const char* action);

#ifdef __cplusplus
}
#endif
