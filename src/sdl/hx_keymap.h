// hx_keymap: the Halcyra keymap library.
//
// The keymap ties action names to host keys (SDL keycodes). Each entry also
// carries two 16-bit values that the runtime looks up for the key: a button
// word of controller-style bits (key_val) and an offset on the game side
// (spec_off). The library holds one process-wide keymap (the "store"),
// fills it from the built-in defaults or from the config file, writes the
// config file, and answers the runtime's lookups.
//
// Threads: the store is single-threaded; load and read it from one thread.
// Only the token buffer of hx_keymap_sdl_key_token is per thread.
//
// Lifetime: every pointer the store hands out (the entry array, action
// names) stays valid until the next hx_keymap_load or
// hx_keymap_load_defaults, which replace the store wholesale.
//
// Lazy fill: hx_keymap_entries and the four lookups fill an empty store with
// the built-in defaults first, silently, so a runtime that never loads a
// file still gets the default keymap.
//
// Diagnostics go to the standard error stream, one line each, starting
// "hx_keymap: " (reading) or "hx_keymap_save: " (writing).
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
// message giving its line number.
#pragma once

#include <SDL_keycode.h>

#include <cstddef>
#include <cstdint>

// Longest line, line end excluded, that the reader parses. A keymap line is
// a few dozen characters; the limit keeps memory bounded on hostile input
// while leaving ample room for long comments.
inline constexpr size_t HX_KEYMAP_MAX_LINE = 8192;

// Longest action name the reader takes. Well below the line limit, so every
// entry the reader accepts is written back (padded, with its options) as a
// line the reader accepts again.
inline constexpr size_t HX_KEYMAP_MAX_ACTION = 4096;

struct KeyMapEntry {
    const char* action;   // action name, owned by the store (or the caller)
    SDL_Keycode sdl_key;  // host key; never 0 in the store
    uint16_t key_val;     // button word bound to the key; 0 for none
    uint16_t spec_off;    // game-side offset ("spec=" in the file); 0 for none
};

// Replaces the store with the config file at `path` (null or "" means
// "halcyra_keymap.cfg"). When the file cannot be opened, or yields no entry,
// the store gets the 46 built-in defaults instead. Reports the outcome on
// the standard error stream:
//   "hx_keymap: loaded N entries from 'PATH' (M skipped)"
//   "hx_keymap: 'PATH' not found, using built-in defaults (46 entries)"
//   "hx_keymap: no 'halcyra_keymap.cfg' present, using built-in defaults (46 entries)"
//   "hx_keymap: 'PATH' produced 0 entries, falling back to defaults"
// and one line for every rejected record that has a reason (unknown key,
// bad key= or spec= value, unknown option, over-long line or action name),
// and "hx_keymap: cannot read 'PATH': REASON" when reading stops on an error
// (a directory opens, but cannot be read). Rejected
// records are counted as skipped; blank and comment-only lines are not.
void hx_keymap_load(const char* path);

// Replaces the store with the 46 built-in defaults and reports
// "hx_keymap: loaded 46 built-in default entries".
void hx_keymap_load_defaults();

// Writes `count` entries to the config file at `path`: a six-line header,
// then one line per entry, "%-10s %-10s" of action and key token, followed
// by " key=0x%X" and " spec=0x%X" for non-zero values. A null action is
// written as "?". The store is not touched.
//
// The file is replaced atomically: the bytes go to a temporary file in the
// target's directory, which is flushed to disk and then renamed over the
// target. An existing file keeps its permission bits; a symbolic link keeps
// pointing at the (updated) file. A file we may not write to is left alone,
// as if it could not be opened. Returns true once the new file is in place. On any failure returns false, leaves the
// old file as it was, and writes one line starting "hx_keymap_save: " naming the path and the reason ("hx_keymap_save:
// cannot open 'PATH' for writing" when the file cannot be created at all). A null or empty path or a null `entries`
// returns false silently and touches nothing; `count` 0 with a non-null
// array writes the header alone.
bool hx_keymap_save(const char* path, const KeyMapEntry* entries, size_t count);

// The store's entries in load order (filling an empty store with the
// defaults first). Stores the count through `out_count` when it is not
// null. Returns null only when the store is empty. Read-only for callers.
const KeyMapEntry* hx_keymap_entries(size_t* out_count);

// The config-file token of `key`: "a".."z" and "0".."9" for letters and
// digits, a name such as "LEFT", "KP_8" or "ESCAPE" for named keys, and "?"
// for a keycode that has no token. Never null. A letter or digit token lives
// in a per-thread buffer that the next such call on the same thread
// overwrites; names are static.
const char* hx_keymap_sdl_key_token(SDL_Keycode key);

// The values the store binds to `key`, merged over every entry for the key
// in store order: the first entry gives both values, later entries replace
// a value only with a non-zero one. Writes both outputs when the pointers
// are not null, zeros when nothing is bound. Returns whether any entry has
// `key`.
bool hx_keymap_lookup_sdl(SDL_Keycode key, uint16_t* out_key_val, uint16_t* out_spec_off);

// The action of the first entry whose key_val is exactly `bit` and whose
// spec_off is 0; null when there is none.
const char* hx_keymap_action_of_bit(uint16_t bit);

// The action of the first entry bound to `key`; null when there is none.
const char* hx_keymap_sdl_to_action(SDL_Keycode key);

// The key of the first entry whose action is `action` (case-sensitive).
// When no entry has it, `action` is read as a key token instead ("PGDN"
// gives SDLK_PAGEDOWN); 0 when it is not one either, and for null.
SDL_Keycode hx_keymap_action_to_sdl(const char* action);
