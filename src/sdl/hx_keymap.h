// hx_keymap: the Halcyra keymap library. One process-wide keymap (the store)
// of entries that tie an action name to a host key (an SDL keycode) and carry
// two 16-bit values: a button word (key_val) and a game-side offset (spec_off),
// filled from the 46 built-in defaults or the config file, which it also writes.
//
// Every pointer the store hands out (entry array, action names) stays valid
// until the next hx_keymap_load or hx_keymap_load_defaults. The read-only
// calls (hx_keymap_entries, hx_keymap_sdl_key_token, the lookups,
// hx_keymap_load_report) may run on many threads at once, the first filling
// an empty store with the defaults, once; no other call may overlap any call
// on another thread. Failures are return values and one-line diagnostics on
// the standard error stream (or hx_keymap_set_log's function), starting
// "hx_keymap: " or "hx_keymap_save: ", control characters escaped (\r, \x1B,
// \u0085). No call throws; running out of memory ends the process.
//
// The config file ("halcyra_keymap.cfg" in the working directory by default),
// one entry a line, LF or CR LF line ends, '#' starting a comment:
//     <ACTION> <SDL_KEY> [key=<number>] [spec=<number>]
// Fields are separated by spaces and tabs. ACTION is any word, case-sensitive;
// SDL_KEY a key token (hx_keymap_sdl_key_token), matched without regard to
// case; numbers as strtoul reads them with base 0, at most 0xFFFF, not
// negative; the last key= or spec= wins. A UTF-8 byte-order mark is skipped;
// UTF-16 text with its byte-order mark is read; UTF-32 is refused. A line that
// is not an entry is skipped (a lone word without a message).
#pragma once

#include <SDL_keycode.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(HX_KEYMAP_STATIC)
#define HX_KEYMAP_API
#elif defined(_WIN32) && defined(HX_KEYMAP_BUILDING)
#define HX_KEYMAP_API __declspec(dllexport)
#elif defined(_WIN32)
#define HX_KEYMAP_API __declspec(dllimport)
#else
#define HX_KEYMAP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define HX_KEYMAP_NOEXCEPT noexcept
extern "C" {
#else
#define HX_KEYMAP_NOEXCEPT
#endif

// The version (as project() says), and that of the library as built, "0.1.0".
#define HX_KEYMAP_VERSION_MAJOR 0
#define HX_KEYMAP_VERSION_MINOR 1
#define HX_KEYMAP_VERSION_PATCH 0
HX_KEYMAP_API const char* hx_keymap_version(void) HX_KEYMAP_NOEXCEPT;
// Limits far above what a keymap holds, so that no file makes a load slow or
// large; the library must be built with the values its users see.
#ifndef HX_KEYMAP_MAX_LINE
#define HX_KEYMAP_MAX_LINE ((size_t)8192)  // characters, line end excluded; a longer line is skipped
#endif
#ifndef HX_KEYMAP_MAX_ENTRIES
#define HX_KEYMAP_MAX_ENTRIES ((size_t)4096)  // then the rest is not read
#endif
#ifndef HX_KEYMAP_MAX_FILE
#define HX_KEYMAP_MAX_FILE ((size_t)1 << 20)  // bytes; then the rest is not read
#endif
#define HX_KEYMAP_MAX_ACTION (HX_KEYMAP_MAX_LINE / 2)   // so that its line written is read back
#define HX_KEYMAP_MAX_REJECTION_MESSAGES ((size_t)100)  // then one line counts the rest
#define HX_KEYMAP_LOCK_WAIT_MS 1000                     // longest wait for another program's save

typedef struct KeyMapEntry {
    const char* action;   // action name, owned by the store (or the caller)
    SDL_Keycode sdl_key;  // host key; never 0 in the store
    uint16_t key_val;     // button word bound to the key; 0 for none
    uint16_t spec_off;    // game-side offset ("spec=" in the file); 0 for none
} KeyMapEntry;

// Replaces the store with the file at `path` (null or "": the default name),
// or with the defaults when it cannot be read or yields no entry:
//   "hx_keymap: loaded N entries from 'PATH' (M skipped)"
//   "hx_keymap: 'PATH' not found, using built-in defaults (46 entries)"
//   "hx_keymap: no 'halcyra_keymap.cfg' present, using built-in defaults (46 entries)"
//   "hx_keymap: 'PATH' produced 0 entries, falling back to defaults"
// Before these, as they apply: "cannot open 'PATH': REASON" (not readable or
// not a regular file), "'PATH' is UTF-16 text; read as such", "'PATH' is
// UTF-32 text, which is not read", one line a rejected line (then "N more
// rejected lines of 'PATH' not shown"), "cannot read 'PATH': REASON", "'PATH'
// goes on past N bytes — the rest is not read", "'PATH' holds more than N
// entries — the rest is not read"; the line a read error or a limit cuts is
// not parsed. A save in progress is waited for, HX_KEYMAP_LOCK_WAIT_MS at most:
//   "hx_keymap: another program kept 'PATH' locked for over 1000 ms — read as it is"
HX_KEYMAP_API void hx_keymap_load(const char* path) HX_KEYMAP_NOEXCEPT;

// clang-format off
// The file read to its end, nothing at the path, not opened (or not a
// regular file, or UTF-32), a read error or a limit stopping the reading.
typedef enum HXKeymapFileState {
    HX_KEYMAP_FILE_READ, HX_KEYMAP_FILE_MISSING, HX_KEYMAP_FILE_UNREADABLE, HX_KEYMAP_FILE_PARTIAL,
} HXKeymapFileState;
typedef enum HXKeymapEncoding { HX_KEYMAP_ENCODING_UTF8, HX_KEYMAP_ENCODING_UTF16, HX_KEYMAP_ENCODING_UTF32 } HXKeymapEncoding;
// Why a line was skipped: no key after the action (no message), a key token
// that names none, key= or spec= without a number up to 0xFFFF, another
// option, an action over HX_KEYMAP_MAX_ACTION or holding a control character,
// a line over HX_KEYMAP_MAX_LINE or holding a NUL byte.
typedef enum HXKeymapSkip {
    HX_KEYMAP_SKIP_NONE, HX_KEYMAP_SKIP_NO_KEY, HX_KEYMAP_SKIP_UNKNOWN_KEY, HX_KEYMAP_SKIP_BAD_NUMBER,
    HX_KEYMAP_SKIP_UNKNOWN_OPTION, HX_KEYMAP_SKIP_LONG_ACTION, HX_KEYMAP_SKIP_CONTROL_IN_ACTION,
    HX_KEYMAP_SKIP_LONG_LINE, HX_KEYMAP_SKIP_NUL_BYTE,
} HXKeymapSkip;
// clang-format on
#define HX_KEYMAP_SKIPPED_TEXT_SIZE 48

// What the last hx_keymap_load did (all zero before the first).
typedef struct HXKeymapLoadReport {
    HXKeymapFileState file;
    size_t loaded, skipped;  // entries taken; lines neither blank, nor a comment, nor loaded
    bool defaults_used;      // the store holds the defaults in the file's place
    // the first skipped line: number from 1 (0: none), why, text quoted (middle cut to "...")
    size_t first_skipped_line;
    HXKeymapSkip first_skipped_why;
    char first_skipped_text[HX_KEYMAP_SKIPPED_TEXT_SIZE];
    size_t skipped_silently;  // of the skipped lines, the lone words
    HXKeymapEncoding encoding;
    bool lock_held;    // a save's lock outlasted the wait; the file was read as it was
    const char* text;  // the bytes read ("" for no file, null if not whole) until the next load
    size_t text_size;
} HXKeymapLoadReport;

HX_KEYMAP_API HXKeymapLoadReport hx_keymap_load_report(void) HX_KEYMAP_NOEXCEPT;
// Replaces the store with the defaults: "hx_keymap: loaded 46 built-in default entries"
HX_KEYMAP_API void hx_keymap_load_defaults(void) HX_KEYMAP_NOEXCEPT;
#define HX_KEYMAP_SAVE_UNLESS_CHANGED 1u  // write nothing when the file is not what `seen` holds
#define HX_KEYMAP_SAVE_WITHOUT_BACKUP 2u  // write even when no backup can be made
// What a save did: the backup made, the bytes written, why it failed (its line
// without the prefix), each null for none and valid until the thread's next save.
typedef struct HXKeymapSaved {
    bool changed;        // the file on the disk was not `seen`
    bool backup_failed;  // a backup was needed and none could be made
    const char* backup;
    const char* text;
    size_t text_size;
    const char* reason;
} HXKeymapSaved;

// Writes `count` entries to the file at `path`: six comment lines, then a line
// an entry, "%-10s %-10s" of action and key token, then " key=0x%X" and
// " spec=0x%X" where not 0. The store is not touched. True once the new bytes
// are on the disk; otherwise the file keeps its old bytes and a line says why
// (after "hx_keymap_save: 'PATH': REASON" for the first):
//   "hx_keymap_save: cannot open 'PATH' for writing"
//   "hx_keymap_save: cannot save entry I to 'PATH': REASON" (or "N entries", past a limit)
//   "hx_keymap_save: cannot write 'PATH': REASON" (or: "'LOCK' is held by another program")
//   "hx_keymap_save: cannot keep a backup of 'PATH': REASON"
// A null or empty path or null `entries` returns false silently. The same as
// hx_keymap_save_over with null `seen` and no flags.
HX_KEYMAP_API bool hx_keymap_save(const char* path, const KeyMapEntry* entries, size_t count) HX_KEYMAP_NOEXCEPT;

// hx_keymap_save for a caller that read the file: `seen` holds the bytes it last
// read (the load report's text) or wrote (`saved->text`); null: what is on the
// disk. "TARGET.lock" (TARGET: the file the path leads to), made exclusively for
// its owner alone, is held from the first look at the disk to the rename; a save
// waits HX_KEYMAP_LOCK_WAIT_MS at most for another's, and takes over one a killed
// save left. Where the save would drop anything of the file but keys (it is not
// `seen`, or not what this library writes for the entries read from `seen`, or
// `entries` lack one of those but for its key), the file is kept first as the
// first free "TARGET.bak", "TARGET.bak.1", ... ("hx_keymap_save: the old 'PATH'
// is kept as 'NAME'"), by a hard link; the new bytes, flushed in the lock, are
// renamed over it. Where that would lose something (other hard links, an owner or
// group this user cannot give, a directory that takes no new file) the file is
// written in place, its bytes first kept in a flushed backup that a failed write
// puts back and a good one removes unless asked for. Without a needed backup
// nothing is written unless the flags allow it (the old bytes held in memory).
// SIGXFSZ, where at its default, is ignored from then on.
HX_KEYMAP_API bool hx_keymap_save_over(const char* path, const KeyMapEntry* entries, size_t count, const char* seen,
                                       size_t seen_size, unsigned flags, HXKeymapSaved* saved) HX_KEYMAP_NOEXCEPT;

// Gets each later diagnostic line ('\n' included) in place of the standard error
// stream (null: back to it), on the reporting call's thread; must not throw, nor load.
typedef void (*HXKeymapLogFn)(void* user, const char* line);
HX_KEYMAP_API void hx_keymap_set_log(HXKeymapLogFn fn, void* user) HX_KEYMAP_NOEXCEPT;
// The store's entries in load order (an empty store filled with the defaults
// first), the count through `out_count` when not null. Read-only.
HX_KEYMAP_API const KeyMapEntry* hx_keymap_entries(size_t* out_count) HX_KEYMAP_NOEXCEPT;
// The file's token for `key`: "a".."z", "0".."9" (in a per-thread buffer the
// next such call overwrites), a static name such as "KP_8", or "?" for none.
HX_KEYMAP_API const char* hx_keymap_sdl_key_token(SDL_Keycode key) HX_KEYMAP_NOEXCEPT;
// The values bound to `key` over every entry for it in order (the first gives
// both, later ones replace a value with a non-zero one), zeros when unbound,
// through the pointers that are not null; whether any entry has the key.
HX_KEYMAP_API bool hx_keymap_lookup_sdl(SDL_Keycode key, uint16_t* out_key_val,
                                        uint16_t* out_spec_off) HX_KEYMAP_NOEXCEPT;
// The action of the first entry with key_val `bit` and spec_off 0, of the
// first bound to `key`; null for none. The key of the first entry named
// `action`, else `action` read as a key token ("PGDN"); 0 for neither or null.
HX_KEYMAP_API const char* hx_keymap_action_of_bit(uint16_t bit) HX_KEYMAP_NOEXCEPT;
HX_KEYMAP_API const char* hx_keymap_sdl_to_action(SDL_Keycode key) HX_KEYMAP_NOEXCEPT;
HX_KEYMAP_API SDL_Keycode hx_keymap_action_to_sdl(const char* action) HX_KEYMAP_NOEXCEPT;

#ifdef __cplusplus
}
#endif
