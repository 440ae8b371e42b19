#include "hx_keymap.h"

#include "hx_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

const char* const kDefaultCfgPath = "halcyra_keymap.cfg";

// Non-zero spec_off values are 0x916C plus the PC set-1 scan code of the key
// the action names (without the E0 prefix for RCTRL, RALT and DEL).
const KeyMapEntry kBuiltinDefaults[] = {
    {"LEFT", SDLK_LEFT, 0x0200, 0},
    {"RIGHT", SDLK_RIGHT, 0x0100, 0},
    {"UP", SDLK_UP, 0x0800, 0},
    {"DOWN", SDLK_DOWN, 0x0400, 0},
    {"TAB", SDLK_TAB, 0x2000, 0},
    {"SPACE", SDLK_SPACE, 0x8000, 0},
    {"RETURN", SDLK_RETURN, 0x8000, 0},
    {"E", 'e', 0x0040, 0},
    {"S", 's', 0x0080, 0x918B},
    {"D", 'd', 0x4000, 0},
    {"F", 'f', 0x8000, 0},
    {"LCTRL", SDLK_LCTRL, 0x0020, 0x9189},
    {"RCTRL", SDLK_RCTRL, 0x0020, 0x9189},
    {"LALT", SDLK_LALT, 0, 0x91A4},
    {"RALT", SDLK_RALT, 0, 0x91A4},
    {"ESC", SDLK_ESCAPE, 0x1000, 0},
    {"M", 'm', 0, 0x919E},
    {"X", 'x', 0, 0x9199},
    {"F10", SDLK_F10, 0, 0x91B0},
    {"DEL", SDLK_DELETE, 0, 0x91BF},
    {"Q", 'q', 0, 0x917C},
    {"R", 'r', 0, 0x917F},
    {"Y", 'y', 0, 0x9181},
    {"A", 'a', 0, 0x918A},
    {"N", 'n', 0, 0x919D},
    {"F4", SDLK_F4, 0, 0x91AA},
    {"F5", SDLK_F5, 0, 0x91AB},
    {"F6", SDLK_F6, 0, 0x91AC},
    {"1", '1', 0x0001, 0x916E},
    {"2", '2', 0x0002, 0x916F},
    {"3", '3', 0x0004, 0x9170},
    {"F12", SDLK_F12, 0, 0},
    {"KP8", SDLK_KP_8, 0x0800, 0},
    {"KP2", SDLK_KP_2, 0x0400, 0},
    {"KP5", SDLK_KP_5, 0x0400, 0},
    {"KP4", SDLK_KP_4, 0x0200, 0},
    {"KP6", SDLK_KP_6, 0x0100, 0},
    {"KPPLUS", SDLK_KP_PLUS, 0x8000, 0},
    {"KP7", SDLK_KP_7, 0x0020, 0},
    {"HOME", SDLK_HOME, 0x0020, 0},
    {"KP0", SDLK_KP_0, 0x0010, 0},
    {"KP9", SDLK_KP_9, 0x0010, 0},
    {"INS", SDLK_INSERT, 0x0010, 0},
    {"PGUP", SDLK_PAGEUP, 0x0010, 0},
    {"P", 'p', 0x1000, 0},
    {"CAPSLOCK", SDLK_CAPSLOCK, 0x2000, 0},
};

struct NamedKey {
    const char* name;
    SDL_Keycode key;
};

// Where a key has two names, the first is the one written.
constexpr NamedKey kNamedKeys[] = {
    {"LEFT", SDLK_LEFT},
    {"RIGHT", SDLK_RIGHT},
    {"UP", SDLK_UP},
    {"DOWN", SDLK_DOWN},
    {"SPACE", SDLK_SPACE},
    {"RETURN", SDLK_RETURN},
    {"TAB", SDLK_TAB},
    {"ESCAPE", SDLK_ESCAPE},
    {"ESC", SDLK_ESCAPE},
    {"DELETE", SDLK_DELETE},
    {"DEL", SDLK_DELETE},
    {"LCTRL", SDLK_LCTRL},
    {"RCTRL", SDLK_RCTRL},
    {"LALT", SDLK_LALT},
    {"RALT", SDLK_RALT},
    {"LSHIFT", SDLK_LSHIFT},
    {"RSHIFT", SDLK_RSHIFT},
    {"BACKSPACE", SDLK_BACKSPACE},
    {"F1", SDLK_F1},
    {"F2", SDLK_F2},
    {"F3", SDLK_F3},
    {"F4", SDLK_F4},
    {"F5", SDLK_F5},
    {"F6", SDLK_F6},
    {"F7", SDLK_F7},
    {"F8", SDLK_F8},
    {"F9", SDLK_F9},
    {"F10", SDLK_F10},
    {"F11", SDLK_F11},
    {"F12", SDLK_F12},
    {"KP_0", SDLK_KP_0},
    {"KP_1", SDLK_KP_1},
    {"KP_2", SDLK_KP_2},
    {"KP_3", SDLK_KP_3},
    {"KP_4", SDLK_KP_4},
    {"KP_5", SDLK_KP_5},
    {"KP_6", SDLK_KP_6},
    {"KP_7", SDLK_KP_7},
    {"KP_8", SDLK_KP_8},
    {"KP_9", SDLK_KP_9},
    {"KP_ENTER", SDLK_KP_ENTER},
    {"KP_PLUS", SDLK_KP_PLUS},
    {"KP_MINUS", SDLK_KP_MINUS},
    {"KP_MULTIPLY", SDLK_KP_MULTIPLY},
    {"KP_DIVIDE", SDLK_KP_DIVIDE},
    {"KP_PERIOD", SDLK_KP_PERIOD},
    {"HOME", SDLK_HOME},
    {"END", SDLK_END},
    {"PGUP", SDLK_PAGEUP},
    {"PGDN", SDLK_PAGEDOWN},
    {"INSERT", SDLK_INSERT},
    {"CAPSLOCK", SDLK_CAPSLOCK},
};

// Memory for the store's large arrays. Where Linux offers transparent huge
// pages, an array of LARGE_ARRAY bytes or more is placed on whole 2 MiB
// pages and marked for them, so that a fresh process faults it in 2 MiB at
// a time instead of 4 KiB at a time (a fault costs some 10 us here, most of
// it the fault itself, not zeroing the page) and a million-name intern table
// needs a TLB entry per 2 MiB. A first load of 1,000,000 distinct names took
// 320-440 ms here with 4 KiB pages, 120-130 ms with this; of 100,000 names,
// 32-33 ms (2,150 page faults) and 17-21 ms (665). Arrays from 256 KiB up are
// so placed: with the bar at 1 MiB the 100,000 names took 685 faults, at
// 256 KiB 350. Smaller arrays, and every array where there are no such
// pages, come from new.
constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t LARGE_ARRAY = HUGE_PAGE / 8;

void* allocate_array(size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    if (bytes >= LARGE_ARRAY) {
        const size_t whole = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        void* p = aligned_alloc(HUGE_PAGE, whole);
        if (!p) throw std::bad_alloc();
        madvise(p, whole, MADV_HUGEPAGE);  // advice: where it is refused, 4 KiB pages serve
        return p;
    }
#endif
    return ::operator new(bytes);
}

void free_array(void* p, size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    if (bytes >= LARGE_ARRAY) {
        free(p);
        return;
    }
#else
    (void)bytes;
#endif
    ::operator delete(p);
}

template <typename T>
struct ArrayAllocator {
    using value_type = T;
    ArrayAllocator() = default;
    template <typename U>
    ArrayAllocator(const ArrayAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(allocate_array(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { free_array(p, n * sizeof(T)); }
    bool operator==(const ArrayAllocator&) const noexcept { return true; }
    bool operator!=(const ArrayAllocator&) const noexcept { return false; }
};

template <typename T>
using Array = std::vector<T, ArrayAllocator<T>>;

// The store. Entries point into the interned names, which never move.
Array<KeyMapEntry> g_map;

// The interned names, NUL-terminated, in order of first appearance, packed
// into blocks that are never moved or freed while the store lives: a block
// that fills up is left as it is and the next one, twice its size up to
// 2 MiB, begins. Emptying the store keeps the blocks for the next load to
// write over, so loading the same file again allocates nothing. 1,000,000
// fifteen-character names take 16 MB so packed, against 32 MB for a
// std::string object each.
constexpr size_t FIRST_NAME_BLOCK = size_t{64} * 1024;

struct NameBlock {
    char* chars;
    size_t size;
};
std::vector<NameBlock> g_name_blocks;
size_t g_name_block = 0;  // the block being filled
size_t g_name_used = 0;   // bytes of it in use

// Frees the name blocks when the program ends, so that leak checkers see
// every byte accounted for.
struct NameBlocksFreed {
    ~NameBlocksFreed()
    {
        for (const NameBlock& block : g_name_blocks) free_array(block.chars, block.size);
    }
} g_name_blocks_freed;

// Stores a copy of `s` and returns its characters.
const char* store_name(std::string_view s)
{
    const size_t need = s.size() + 1;
    while (g_name_block < g_name_blocks.size() && g_name_used + need > g_name_blocks[g_name_block].size) {
        ++g_name_block;
        g_name_used = 0;
    }
    if (g_name_block == g_name_blocks.size()) {
        const size_t next =
            g_name_blocks.empty() ? FIRST_NAME_BLOCK : std::min(2 * g_name_blocks.back().size, HUGE_PAGE);
        const size_t size = std::max(next, need);
        g_name_blocks.push_back({static_cast<char*>(allocate_array(size)), size});
        g_name_used = 0;
    }
    char* chars = g_name_blocks[g_name_block].chars + g_name_used;
    memcpy(chars, s.data(), s.size());
    chars[s.size()] = '\0';
    g_name_used += need;
    return chars;
}

// Finds an interned name without walking the names, so that loading stays
// linear in the file's size when it holds many distinct names. Open
// addressing with linear probing over a power-of-two table. A slot is 8
// bytes, part of the name's hash and the index of the first entry in g_map
// that holds the name, so a probe reads the name itself only when the hashes
// agree; at 1,000,000 names the table is 16 MB (it was 32 MB with the full
// hash and a pointer). Emptying the store empties the table but keeps its
// size, so that loading the same file again neither grows it step by step
// nor faults in new pages.
//
// A name's search begins at the slot the top bits of its hash point to, so
// that the names whose hashes share their top INTERN_PART_BITS bits, a part,
// have their searches begin in one part of the table, whatever its size.
// The table grows when one of its parts is half full, which keeps the whole
// table at most half full too.
struct InternSlot {
    uint32_t hash;
    uint32_t entry;  // index in g_map plus one; 0: empty slot
};

constexpr unsigned INTERN_PART_BITS = 6;
constexpr size_t INTERN_PARTS = size_t{1} << INTERN_PART_BITS;

Array<InternSlot> g_intern_slots(INTERN_PARTS);
unsigned g_intern_shift = 32 - INTERN_PART_BITS;  // a hash's search begins at slot hash >> shift
std::array<size_t, INTERN_PARTS> g_part_names{};  // names interned, by part
size_t g_name_count = 0;                          // names interned

uint32_t name_hash(std::string_view s)
{
    return static_cast<uint32_t>(std::hash<std::string_view>{}(s));
}

size_t part_of(uint32_t hash)
{
    return hash >> (32 - INTERN_PART_BITS);
}

// The slot holding the name whose hash is `hash`, or the empty slot where it
// goes; same_name(entry) tells whether g_map[entry] holds it, and is asked
// only when the hashes agree.
template <typename SameName>
InternSlot& find_slot(uint32_t hash, SameName same_name)
{
    const size_t mask = g_intern_slots.size() - 1;
    for (size_t i = hash >> g_intern_shift;; i = (i + 1) & mask) {
        InternSlot& slot = g_intern_slots[i];
        if (slot.entry == 0 || (slot.hash == hash && same_name(slot.entry - 1))) return slot;
    }
}

void grow_intern_slots()
{
    Array<InternSlot> old(g_intern_slots.size() * 2);
    old.swap(g_intern_slots);
    --g_intern_shift;
    const size_t mask = g_intern_slots.size() - 1;
    for (const InternSlot& slot : old) {
        if (slot.entry == 0) continue;
        size_t i = slot.hash >> g_intern_shift;
        while (g_intern_slots[i].entry != 0) i = (i + 1) & mask;
        g_intern_slots[i] = slot;
    }
}

// Puts a name first seen in g_map[name.entry - 1] into its empty slot.
void place_name(InternSlot& slot, InternSlot name)
{
    slot = name;
    ++g_name_count;
    if ((++g_part_names[part_of(name.hash)] << (INTERN_PART_BITS + 1)) > g_intern_slots.size()) grow_intern_slots();
}

// While the table is small enough for the cache, each entry's name is
// interned as the entry is stored. Beyond, a search would read the table at
// random, missing the cache almost every time; so each entry is stored with
// a copy of its name and waits, and the waiting names are interned when the
// whole file is read, sorted by part, which walks the table one part at a
// time. The sort keeps file order within a part, and a name always falls in
// the same part, so the first entry holding a name still gives every later
// one its copy. Loading 1,000,000 distinct names took 106-111 ms here
// interned as they came (32 lines at a time, each name's home slot
// prefetched), 84-89 ms so; 100,000, 7.7-7.9 ms and 7.5-8.3 ms. Waiting
// costs 16 bytes a name, in two lists kept for the next load like the
// table, and a copy of each name seen again; a file of few names, however
// long, never waits. The fuzzers' build lowers the bar so that their short
// inputs wait too.
#ifndef HX_KEYMAP_NAMES_INTERNED_AT_ONCE
#define HX_KEYMAP_NAMES_INTERNED_AT_ONCE 16384  // a table of 512 KiB
#endif
constexpr size_t NAMES_INTERNED_AT_ONCE = HX_KEYMAP_NAMES_INTERNED_AT_ONCE;
Array<InternSlot> g_waiting;          // names to intern, in file order
Array<InternSlot> g_waiting_by_part;  // the same, sorted by part

// Appends `entry` to the store with its action name `name`, interned now or
// by intern_waiting_names.
void add_entry(KeyMapEntry entry, std::string_view name)
{
    const uint32_t hash = name_hash(name);
    if (g_name_count >= NAMES_INTERNED_AT_ONCE) {
        entry.action = store_name(name);
        g_map.push_back(entry);
        g_waiting.push_back({hash, static_cast<uint32_t>(g_map.size())});
        return;
    }
    InternSlot& slot = find_slot(hash, [name](size_t i) { return g_map[i].action == name; });
    if (slot.entry != 0) {
        entry.action = g_map[slot.entry - 1].action;
        g_map.push_back(entry);
        return;
    }
    entry.action = store_name(name);
    g_map.push_back(entry);
    place_name(slot, {hash, static_cast<uint32_t>(g_map.size())});
}

// Sorts the waiting names by part into g_waiting_by_part, each part in file
// order.
void sort_waiting_by_part()
{
    std::array<size_t, INTERN_PARTS + 1> starts{};
    for (const InternSlot& name : g_waiting) ++starts[part_of(name.hash) + 1];
    for (size_t i = 1; i <= INTERN_PARTS; ++i) starts[i] += starts[i - 1];
    g_waiting_by_part.resize(g_waiting.size());
    for (const InternSlot& name : g_waiting) g_waiting_by_part[starts[part_of(name.hash)]++] = name;
}

// Gives each waiting entry the first copy of its name.
void intern_waiting_names()
{
    sort_waiting_by_part();
    for (const InternSlot& name : g_waiting_by_part) {
        InternSlot& slot = find_slot(
            name.hash, [&name](size_t i) { return strcmp(g_map[i].action, g_map[name.entry - 1].action) == 0; });
        if (slot.entry != 0) {
            g_map[name.entry - 1].action = g_map[slot.entry - 1].action;
            continue;
        }
        place_name(slot, name);
    }
    g_waiting.clear();
    g_waiting_by_part.clear();
}

void clear_store()
{
    g_map.clear();
    g_name_count = 0;
    g_part_names = {};
    g_name_block = 0;
    g_name_used = 0;
    std::fill(g_intern_slots.begin(), g_intern_slots.end(), InternSlot{});
}

void load_defaults()
{
    clear_store();
    for (const KeyMapEntry& row : kBuiltinDefaults) add_entry(row, row.action);
    intern_waiting_names();
}

void fill_if_empty()
{
    if (g_map.empty()) load_defaults();
}

// ---- key tokens ---------------------------------------------------------

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are equal but for the case of ASCII letters, whatever the
// process's locale (strcasecmp folds by the locale's rules).
bool ascii_iequal(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
    }
    return *a == *b;
}

constexpr bool every_name_is_longer_than_one_character()
{
    for (const NamedKey& named : kNamedKeys) {
        if (named.name[0] == '\0' || named.name[1] == '\0') return false;
    }
    return true;
}

SDL_Keycode parse_sdl_key(const char* tok)
{
    if (!tok || !*tok) return 0;
    // No name in the table is one character long, so a one-character token
    // is a letter, a digit or nothing, without comparing it with 52 names.
    static_assert(every_name_is_longer_than_one_character());
    if (tok[1] == '\0') {
        const char c = tok[0];
        if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
        return 0;
    }
    for (const NamedKey& named : kNamedKeys) {
        if (ascii_iequal(named.name, tok)) return named.key;
    }
    return 0;
}

// ---- diagnostics ----------------------------------------------------------

HXKeymapLogFn g_log_fn = nullptr;
void* g_log_user = nullptr;

// printf format checking where the compiler offers it
// (MinGW: the printf its headers chose, Microsoft's or its own C99 one)
#if defined(__MINGW_PRINTF_FORMAT)
#define HX_PRINTF(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__)
#define HX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define HX_PRINTF(fmt, args)
#endif

HX_PRINTF(1, 0) void say_v(const char* fmt, va_list args)
{
    char small[512];
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(small, sizeof small, fmt, args);
    std::string line = small;
    if (n >= static_cast<int>(sizeof small)) {
        line.resize(static_cast<size_t>(n));
        vsnprintf(line.data(), line.size() + 1, fmt, again);
    }
    va_end(again);
    if (g_log_fn) {
        g_log_fn(g_log_user, line.c_str());
    } else {
        fputs(line.c_str(), stderr);
    }
}

// Writes one diagnostic line, to the runtime's log function where it set one.
HX_PRINTF(1, 2) void say(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    say_v(fmt, args);
    va_end(args);
}

bool is_control(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// `s` with control characters written as escapes (\r, \x01), so that text
// quoted from a file can never garble a terminal or a log.
std::string escaped(const char* s)
{
    std::string out;
    for (; *s != '\0'; ++s) {
        const char c = *s;
        if (!is_control(c)) {
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

// ---- reading ------------------------------------------------------------

// What the last hx_keymap_load did, and how many rejected lines it has
// reported and kept quiet about.
HXKeymapLoadReport g_report{};
size_t g_rejections_said = 0;
size_t g_rejections_unsaid = 0;

// The file as the library last saw it: what the last load read of it, or,
// once a save wrote that path, what the save wrote. `bytes` are kept only
// after a load that was not clean (see load_file), so that a
// backup can hold the lines the load could not read, whatever other
// programs do to the file meanwhile; at most HX_KEYMAP_MAX_FILE of them.
struct KnownFile {
    std::string path;
    HXKeymapFileState state = HX_KEYMAP_FILE_MISSING;
    std::string bytes;
    HXDigest digest;  // of every byte read or written, kept or not
};
KnownFile g_loaded;

// Closes the file it holds when it goes, however the reading ends.
struct ClosedAtEnd {
    HXFileIn* f;
    ~ClosedAtEnd() { hx_file_close(f); }
};

// Reports a rejected line, up to HX_KEYMAP_MAX_REJECTION_MESSAGES a load;
// beyond that they are only counted, so a file of garbage cannot flood the
// log.
HX_PRINTF(1, 2) void say_rejected(const char* fmt, ...)
{
    if (g_rejections_said == HX_KEYMAP_MAX_REJECTION_MESSAGES) {
        ++g_rejections_unsaid;
        return;
    }
    ++g_rejections_said;
    va_list args;
    va_start(args, fmt);
    say_v(fmt, args);
    va_end(args);
}

// The value of each byte as a digit of base 16, or 16 for a byte that is none.
constexpr std::array<uint8_t, 256> digit_values()
{
    std::array<uint8_t, 256> values{};
    for (int c = 0; c < 256; ++c) {
        values[c] = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : 16;
    }
    return values;
}
constexpr std::array<uint8_t, 256> kDigitValues = digit_values();

// Reads the two forms files hold, "0x" with one to four hexadecimal digits
// and one to four decimal digits without a leading zero, each followed by
// no further digit; false for anything else, which parse_hex leaves to
// strtoul. Both fit 16 bits, so the value is strtoul's. strtoul takes some
// 140 instructions a number, a tenth of loading a typical line; this takes
// some 50.
bool parse_short_number(const char* tok, uint16_t* out)
{
    const bool hex = tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X');
    const unsigned base = hex ? 16 : 10;
    const char* digits = hex ? tok + 2 : tok;
    if (!hex && (digits[0] < '1' || digits[0] > '9')) return false;
    unsigned value = 0;
    int n = 0;
    for (unsigned d; n <= 4 && (d = kDigitValues[static_cast<unsigned char>(digits[n])]) < base; ++n) {
        value = value * base + d;
    }
    if (n == 0 || n > 4) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

// True when `tok` starts with a number (strtoul, base 0) of at most 0xFFFF;
// characters after the number are ignored. strtoul negates what follows a
// minus sign modulo its range ("-18446744073709551615" gives 1), so a
// negative number is refused unless it is zero.
bool parse_hex(const char* tok, uint16_t* out)
{
    if (parse_short_number(tok, out)) return true;
    char* end = nullptr;
    const unsigned long value = strtoul(tok, &end, 0);
    if (end == tok || value > 0xFFFF) return false;
    if (value != 0 && memchr(tok, '-', static_cast<size_t>(end - tok)) != nullptr) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

bool is_separator(char c)
{
    return c == ' ' || c == '\t';
}

bool is_blank(char c)
{
    return is_separator(c) || c == '\r' || c == '\n';
}

// Whether `s` begins with `prefix`. A call of strncmp cost more than all
// the comparing these few characters take.
bool starts_with(const char* s, const char* prefix)
{
    for (; *prefix != '\0'; ++s, ++prefix) {
        if (*s != *prefix) return false;
    }
    return true;
}

// The next separator-delimited token of the string at *cursor, terminated in
// place; null when none is left.
char* next_token(char** cursor)
{
    char* p = *cursor;
    while (is_separator(*p)) ++p;
    if (*p == '\0') return nullptr;
    char* start = p;
    // every byte above ' ' is part of the token: one test for most of them
    while (static_cast<unsigned char>(*p) > ' ' || (*p != '\0' && !is_separator(*p))) ++p;
    if (*p != '\0') *p++ = '\0';
    *cursor = p;
    return start;
}

// Where a line comes from, for the messages that name it.
struct LinePlace {
    size_t number;
    const char* file;
};

// Parses one record into `out` (fields start at zero) and `action`, cutting
// the line's comment and its tokens apart in place; `length` is the line's
// length, which holds no NUL. False for blank, comment-only and rejected
// lines; rejections with a reason are reported.
bool parse_line(char* line, size_t length, KeyMapEntry* out, std::string_view* action_out, const LinePlace& place)
{
    const char* hash = static_cast<const char*>(memchr(line, '#', length));
    if (hash) length = static_cast<size_t>(hash - line);
    while (length > 0 && is_blank(line[length - 1])) --length;
    if (length == 0) return false;
    line[length] = '\0';

    char* cursor = line;
    const char* action = next_token(&cursor);
    const char* key = next_token(&cursor);
    if (!key) return false;

    const std::string_view name(action);
    if (name.size() > HX_KEYMAP_MAX_ACTION) {
        say_rejected("hx_keymap: action name on line %zu of '%s' is longer than %zu characters \u2014 skipped\n",
                     place.number, place.file, HX_KEYMAP_MAX_ACTION);
        return false;
    }
    // A control character would make the name unsaveable (the writer refuses
    // it), so the line is reported now rather than lost at the next save.
    if (std::any_of(name.begin(), name.end(), is_control)) {
        say_rejected("hx_keymap: action name '%s' on line %zu of '%s' holds a control character \u2014 skipped\n",
                     escaped(action).c_str(), place.number, place.file);
        return false;
    }
    *action_out = name;
    out->sdl_key = parse_sdl_key(key);
    if (out->sdl_key == 0) {
        say_rejected("hx_keymap: unknown SDL key '%s' for action '%s' \u2014 skipped\n", escaped(key).c_str(),
                     escaped(action).c_str());
        return false;
    }
    while (const char* option = next_token(&cursor)) {
        if (starts_with(option, "key=")) {
            if (!parse_hex(option + 4, &out->key_val)) {
                say_rejected("hx_keymap: bad key= value '%s'\n", escaped(option).c_str());
                return false;
            }
        } else if (starts_with(option, "spec=")) {
            if (!parse_hex(option + 5, &out->spec_off)) {
                say_rejected("hx_keymap: bad spec= value '%s'\n", escaped(option).c_str());
                return false;
            }
        } else {
            say_rejected("hx_keymap: unknown token '%s'\n", escaped(option).c_str());
            return false;
        }
    }
    return true;
}

// True when the line holds anything but blanks before its comment, i.e. it
// was meant as a record.
bool has_content(const char* line)
{
    for (const char* p = line; *p != '\0' && *p != '#'; ++p) {
        if (!is_blank(*p)) return true;
    }
    return false;
}

// Splits a stream into LF-terminated lines, each handed out where it lies
// in the read buffer. A line is read whole however long it is; one longer
// than the buffer (far over HX_KEYMAP_MAX_LINE) is only measured, so memory
// stays bounded whatever the file holds. At most HX_KEYMAP_MAX_FILE bytes
// are read.
constexpr size_t READ_BLOCK = size_t{64} * 1024;
static_assert(READ_BLOCK > HX_KEYMAP_MAX_LINE + 2);

struct LineReader {
    HXFileIn* file = nullptr;
    // one byte over a full read, for the NUL after a last line without LF
    std::vector<char> buf = std::vector<char>(READ_BLOCK + 1);
    size_t pos = 0;
    size_t end = 0;
    size_t consumed = 0;   // bytes read from the file so far
    std::string error;     // why a read failed
    char* line = nullptr;  // the line's bytes in buf, NUL-terminated, LF excluded
    size_t kept = 0;       // how many bytes `line` holds (none for a line longer than buf)
    size_t length = 0;     // the whole line's length, CR LF or LF excluded
};

enum ReadStatus { READ_LINE, READ_END, READ_FAILED, READ_LIMIT, READ_SILENT };

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// Reads more of the file after the buffer's bytes. READ_LINE when there are
// new bytes, READ_END at the end of the file, READ_FAILED on a read error,
// READ_LIMIT when the file goes on past HX_KEYMAP_MAX_FILE, READ_SILENT when
// a file that is not a regular one sends nothing for HX_FILE_SILENCE_MS.
// Every byte read is kept in g_loaded (see there).
ReadStatus fill(LineReader& r)
{
    const bool at_start = r.consumed == 0;
    const size_t room = HX_KEYMAP_MAX_FILE - r.consumed;
    char* into = r.buf.data() + r.end;
    size_t got = 0;
    if (room == 0) {
        return hx_file_read(r.file, into, 1, &got, &r.error) == HX_FILE_DATA ? READ_LIMIT : READ_END;
    }
    switch (hx_file_read(r.file, into, std::min(READ_BLOCK - r.end, room), &got, &r.error)) {
    case HX_FILE_END: return READ_END;
    case HX_FILE_FAILED: return READ_FAILED;
    case HX_FILE_SILENT: return READ_SILENT;
    case HX_FILE_DATA: break;
    }
    r.consumed += got;
    g_loaded.bytes.append(into, got);
    hx_digest_add(&g_loaded.digest, into, got);
    // editors on Windows start UTF-8 files with a byte-order mark
    if (at_start && got >= 3 && memcmp(r.buf.data(), kByteOrderMark, 3) == 0) r.pos = 3;
    r.end += got;
    return READ_LINE;
}

ReadStatus hold_line(LineReader& r, char* start, size_t n)
{
    start[n] = '\0';
    r.line = start;
    r.kept = n;
    r.length = (n > 0 && start[n - 1] == '\r') ? n - 1 : n;
    return READ_LINE;
}

// Reads to the end of a line that fills the whole buffer; it is over-long
// whatever it holds, so only its length is kept.
ReadStatus skip_long_line(LineReader& r)
{
    size_t total = 0;
    for (;;) {
        const char* start = r.buf.data() + r.pos;
        const size_t avail = r.end - r.pos;
        if (const void* newline = memchr(start, '\n', avail)) {
            const auto n = static_cast<size_t>(static_cast<const char*>(newline) - start);
            total += n;
            r.pos += n + 1;
            break;
        }
        total += avail;
        r.pos = 0;
        r.end = 0;
        const ReadStatus status = fill(r);
        if (status == READ_END) break;
        if (status != READ_LINE) return status;
    }
    r.line = nullptr;
    r.kept = 0;
    r.length = total;  // a CR before the LF left in: the line is over-long either way
    return READ_LINE;
}

// Reads the next line. A line cut short by a read error or by the size
// limit is not returned.
ReadStatus read_line(LineReader& r)
{
    for (;;) {
        char* start = r.buf.data() + r.pos;
        const size_t avail = r.end - r.pos;
        if (void* newline = memchr(start, '\n', avail)) {
            r.pos += static_cast<size_t>(static_cast<char*>(newline) - start) + 1;
            return hold_line(r, start, static_cast<size_t>(static_cast<char*>(newline) - start));
        }
        // the line goes on past the buffer: its start moves to the front and
        // the file's next bytes are read after it
        memmove(r.buf.data(), start, avail);
        r.pos = 0;
        r.end = avail;
        if (r.end == READ_BLOCK) return skip_long_line(r);
        const ReadStatus status = fill(r);
        if (status == READ_END && r.end > 0) {
            r.pos = r.end;
            return hold_line(r, r.buf.data(), r.end);
        }
        if (status != READ_LINE) return status;
    }
}

// Loads or counts the line the reader holds.
void take_line(LineReader& r, const LinePlace& place)
{
    if (r.length > HX_KEYMAP_MAX_LINE) {
        say_rejected("hx_keymap: line %zu of '%s' is longer than %zu characters \u2014 skipped\n", place.number,
                     place.file, HX_KEYMAP_MAX_LINE);
        ++g_report.skipped;
        return;
    }
    if (memchr(r.line, '\0', r.kept) != nullptr) {
        say_rejected("hx_keymap: line %zu of '%s' holds a NUL byte \u2014 skipped\n", place.number, place.file);
        ++g_report.skipped;
        return;
    }
    // asked before parsing, which cuts the line apart
    const bool content = has_content(r.line);
    KeyMapEntry entry{};
    std::string_view action;
    if (parse_line(r.line, r.kept, &entry, &action, place)) {
        add_entry(entry, action);
        ++g_report.loaded;
    } else if (content) {
        ++g_report.skipped;
    }
}

// Makes room in the store for the records a file of f's size can hold at
// 16 bytes a line (a line written by the editor takes 30 or more), so that
// a first load neither copies the entries at every doubling nor
// faults in the pages of each new copy: the room is only reserved, and
// pages nobody writes cost nothing. A first load of 100,000 distinct names
// took some 2,870 page faults without it, 2,150 with it (a fault costs
// 10-20 us here). A file whose size cannot be told (a pipe) grows the store
// as it is read. The kept bytes get their room the same way.
void reserve_for_file(HXFileIn* f)
{
    uint64_t size = 0;
    if (!hx_file_regular_size(f, &size)) return;
    const auto bytes = static_cast<size_t>(std::min<uint64_t>(size, HX_KEYMAP_MAX_FILE));
    g_map.reserve(bytes / 16);
    g_loaded.bytes.reserve(bytes);
}

// Reads the open file `f` into the emptied store, filling g_report; `name`
// is the path as messages show it.
void read_entries(HXFileIn* f, const char* name)
{
    reserve_for_file(f);
    g_rejections_said = 0;
    g_rejections_unsaid = 0;
    LineReader reader;
    reader.file = f;
    size_t line_no = 0;
    for (;;) {
        const ReadStatus status = read_line(reader);
        if (status == READ_END) break;
        if (status == READ_FAILED) {
            say("hx_keymap: cannot read '%s': %s\n", name, reader.error.c_str());
            g_report.file = reader.consumed == 0 ? HX_KEYMAP_FILE_UNREADABLE : HX_KEYMAP_FILE_PARTIAL;
            break;
        }
        if (status == READ_LIMIT) {
            say("hx_keymap: '%s' goes on past %zu bytes \u2014 the rest is not read\n", name, HX_KEYMAP_MAX_FILE);
            g_report.file = HX_KEYMAP_FILE_PARTIAL;
            break;
        }
        if (status == READ_SILENT) {
            say("hx_keymap: '%s' is not a regular file and sent nothing for %d ms \u2014 the rest is not read\n", name,
                HX_FILE_SILENCE_MS);
            g_report.file = HX_KEYMAP_FILE_PARTIAL;
            break;
        }
        take_line(reader, {++line_no, name});
    }
    intern_waiting_names();
    if (g_rejections_unsaid > 0) {
        say("hx_keymap: %zu more rejected lines of '%s' not shown\n", g_rejections_unsaid, name);
    }
}

// ---- writing ------------------------------------------------------------

const char* const kHeader[] = {
    "# Halcyra \u2014 runtime keymap config.",
    "# Generated by halcyra_keymap_editor. Hand-editing OK; comments and",
    "# blank lines you add will be lost the next time the editor saves.",
    "#",
    "# Format: <ACTION>  <SDL_KEY>  [key=0xVAL]  [spec=0xOFF]",
    "",
};

// Why `e` cannot be written as a line that reads back as the same entry;
// empty when it can. A null action is written as "?".
std::string unwritable(const KeyMapEntry& e)
{
    if (strcmp(hx_keymap_sdl_key_token(e.sdl_key), "?") == 0) {
        return "its key (SDL keycode " + std::to_string(e.sdl_key) + ") has no name in the file format";
    }
    if (!e.action) return "";
    const size_t length = strlen(e.action);
    if (length == 0) return "its action name is empty";
    if (length > HX_KEYMAP_MAX_ACTION) {
        return "its action name is longer than " + std::to_string(HX_KEYMAP_MAX_ACTION) + " characters";
    }
    const auto bad = [](char c) { return is_separator(c) || c == '#' || is_control(c); };
    if (std::any_of(e.action, e.action + length, bad)) {
        return "its action name holds a space, tab, '#' or control character";
    }
    return "";
}

HX_PRINTF(2, 3) void append_format(std::string& out, const char* fmt, ...)
{
    char buf[64];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    out += buf;
}

// Appends `s` padded with spaces to at least `width` characters, as "%-10s"
// would.
void append_padded(std::string& out, const char* s, size_t width)
{
    const size_t length = strlen(s);
    out.append(s, length);
    if (length < width) out.append(width - length, ' ');
}

// The file's bytes for the entries into *text; false once they pass
// HX_KEYMAP_MAX_FILE, which a load would not read to the end.
bool keymap_text(const KeyMapEntry* entries, size_t count, std::string* text)
{
    for (const char* line : kHeader) {
        *text += line;
        *text += HX_FILE_EOL;
    }
    for (size_t i = 0; i < count; ++i) {
        const KeyMapEntry& e = entries[i];
        append_padded(*text, e.action ? e.action : "?", 10);
        *text += ' ';
        append_padded(*text, hx_keymap_sdl_key_token(e.sdl_key), 10);
        if (e.key_val != 0) append_format(*text, " key=0x%X", e.key_val);
        if (e.spec_off != 0) append_format(*text, " spec=0x%X", e.spec_off);
        *text += HX_FILE_EOL;
        if (text->size() > HX_KEYMAP_MAX_FILE) return false;
    }
    return true;
}

// ---- loading and saving ---------------------------------------------------

// Whether a load with this report dropped nothing of an existing file.
bool load_was_clean(const HXKeymapLoadReport& r)
{
    return r.file == HX_KEYMAP_FILE_MISSING || (r.file == HX_KEYMAP_FILE_READ && r.skipped == 0 && !r.defaults_used);
}

void load_file(const char* path)
{
    const bool given = path && *path;
    const char* name = given ? path : kDefaultCfgPath;
    const std::string shown = escaped(name);
    g_report = HXKeymapLoadReport{};
    g_loaded = KnownFile{};
    g_loaded.path = name;
    HXFileOpened opened;
    HXFileIn* f = hx_file_open_read(name, &opened);
    if (!f) {
        load_defaults();
        g_report.file = opened.missing ? HX_KEYMAP_FILE_MISSING : HX_KEYMAP_FILE_UNREADABLE;
        g_report.defaults_used = true;
        g_loaded.state = g_report.file;
        if (given) {
            say("hx_keymap: '%s' not found, using built-in defaults (%zu entries)\n", shown.c_str(), g_map.size());
        } else {
            say("hx_keymap: no '%s' present, using built-in defaults (%zu entries)\n", shown.c_str(), g_map.size());
        }
        return;
    }
    if (opened.lock_waited) {
        say("hx_keymap: a save kept '%s' locked for over %d ms \u2014 read as it is\n", shown.c_str(),
            HX_FILE_LOCK_WAIT_MS);
    }
    if (!opened.old_bytes_at.empty()) {
        g_report.save_cut_short = true;
        say("hx_keymap: a save into '%s' was cut short; its bytes from before are in '%s'\n", shown.c_str(),
            escaped(opened.old_bytes_at.c_str()).c_str());
    }

    clear_store();
    const ClosedAtEnd closer{f};
    read_entries(f, shown.c_str());
    g_report.bytes_read = g_loaded.digest.length;
    g_report.digest = hx_digest_value(g_loaded.digest);
    g_loaded.state = g_report.file;

    if (g_map.empty()) {
        load_defaults();
        g_report.defaults_used = true;
        say("hx_keymap: '%s' produced 0 entries, falling back to defaults\n", shown.c_str());
    } else {
        say("hx_keymap: loaded %zu entries from '%s' (%zu skipped)\n", g_report.loaded, shown.c_str(),
            g_report.skipped);
    }
    if (load_was_clean(g_report)) {
        g_loaded.bytes.clear();
        g_loaded.bytes.shrink_to_fit();
    }
}

bool save_file(const char* path, const KeyMapEntry* entries, size_t count)
{
    const std::string shown = escaped(path);
    for (size_t i = 0; i < count; ++i) {
        const std::string why = unwritable(entries[i]);
        if (!why.empty()) {
            say("hx_keymap_save: cannot save entry %zu to '%s': %s\n", i, shown.c_str(), why.c_str());
            return false;
        }
    }
    std::string text;
    if (!keymap_text(entries, count, &text)) {
        say("hx_keymap_save: cannot save %zu entries to '%s': the file would pass %zu bytes, where loads stop\n", count,
            shown.c_str(), HX_KEYMAP_MAX_FILE);
        return false;
    }
    std::string why;
    if (!hx_file_replace(path, text, &why)) {
        say("hx_keymap_save: %s\n", escaped(why.c_str()).c_str());
        return false;
    }
    if (g_loaded.path == path) {
        g_loaded = KnownFile{};
        g_loaded.path = path;
        g_loaded.state = HX_KEYMAP_FILE_READ;
        hx_digest_add(&g_loaded.digest, text.data(), text.size());
    }
    return true;
}

// Whether the file at `path` holds something other than what the library
// last saw there; false for a path other than the last load's, of which
// nothing is known.
bool file_changed(const char* path)
{
    const KnownFile& known = g_loaded;
    if (known.path != path) return false;
    HXFileOpened opened;
    HXFileIn* f = hx_file_open_read(path, &opened);
    // a file removed since holds nothing a save could lose
    if (!f) return !opened.missing && known.state == HX_KEYMAP_FILE_MISSING;
    const ClosedAtEnd closer{f};
    uint64_t size = 0;
    if (!hx_file_regular_size(f, &size)) return false;  // a save refuses it anyway
    if (known.state == HX_KEYMAP_FILE_MISSING || known.state == HX_KEYMAP_FILE_UNREADABLE) return true;
    HXDigest now;
    std::vector<char> buf(READ_BLOCK);
    std::string reason;
    while (now.length < HX_KEYMAP_MAX_FILE) {
        size_t got = 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), HX_KEYMAP_MAX_FILE - now.length));
        if (hx_file_read(f, buf.data(), want, &got, &reason) != HX_FILE_DATA) break;
        hx_digest_add(&now, buf.data(), got);
    }
    return now.length != known.digest.length || hx_digest_value(now) != hx_digest_value(known.digest);
}

// What a backup copies: the file at `from`, or, with `loaded` (the bytes a
// lossy load read), the file while it still begins with those bytes (so
// that what lay past a load cut short survives) and those bytes otherwise,
// the file being gone, unreadable or changed.
struct BackupSource {
    const char* from;
    const std::string* loaded;
};

// Streams the copy into `out` (HXFileFill).
bool fill_backup(void* context, HXFileOut* out, std::string* why)
{
    const BackupSource& source = *static_cast<const BackupSource*>(context);
    HXFileOpened opened;
    HXFileIn* in = hx_file_open_read(source.from, &opened);
    uint64_t size = 0;
    const bool regular = in && hx_file_regular_size(in, &size);
    std::string reason = !in ? opened.reason : regular ? "" : "not a regular file";
    const size_t loaded_length = source.loaded ? source.loaded->size() : 0;
    size_t compared = 0;  // of the loaded bytes, found at the file's start
    bool begins_with_loaded = true;
    std::vector<char> buf(READ_BLOCK);
    while (regular && reason.empty()) {
        size_t got = 0;
        const HXFileReadStatus status = hx_file_read(in, buf.data(), buf.size(), &got, &reason);
        if (status == HX_FILE_END) break;
        if (status != HX_FILE_DATA) continue;  // reason is set
        if (source.loaded) {
            const size_t n = std::min(got, loaded_length - compared);
            begins_with_loaded = begins_with_loaded && memcmp(buf.data(), source.loaded->data() + compared, n) == 0;
            compared += n;
        }
        if (!hx_file_out_write(out, buf.data(), got)) {
            hx_file_close(in);
            return false;
        }
    }
    if (in) hx_file_close(in);
    if (!source.loaded) {
        if (reason.empty()) return true;
        *why = std::string("cannot read '") + source.from + "': " + reason;
        return false;
    }
    if (reason.empty() && begins_with_loaded && compared == loaded_length) return true;
    return hx_file_out_restart(out) && hx_file_out_write(out, source.loaded->data(), source.loaded->size());
}

bool backup_file(const char* path, const char* backup_path, const std::string* loaded)
{
    BackupSource source{path, loaded};
    std::string why;
    if (!hx_file_write_new(backup_path, path, fill_backup, &source, &why)) {
        say("hx_keymap_save: %s\n", escaped(why.c_str()).c_str());
        return false;
    }
    return true;
}

// Writes the fixed line that says memory ran out, allocating nothing.
void say_out_of_memory(const char* line)
{
    try {
        if (g_log_fn) {
            g_log_fn(g_log_user, line);
        } else {
            fputs(line, stderr);
        }
    } catch (...) {
    }
}

// Runs `body` and returns what it returns, or `failed` when it throws
// (memory running out, or a log function that throws), so that no
// exception leaves the library.
template <typename Result, typename Body>
Result guarded(Result failed, const char* line, Body body) noexcept
{
    try {
        return body();
    } catch (...) {
        say_out_of_memory(line);
        return failed;
    }
}

constexpr char kReadOutOfMemory[] = "hx_keymap: out of memory\n";
constexpr char kSaveOutOfMemory[] = "hx_keymap_save: out of memory\n";

// fill_if_empty for the lookups, which then find nothing when even the
// defaults find no memory.
void fill_safely() noexcept
{
    guarded(false, kReadOutOfMemory, [] {
        fill_if_empty();
        return true;
    });
}

}  // namespace

// ---- public interface -----------------------------------------------------

void hx_keymap_set_log(HXKeymapLogFn fn, void* user)
{
    g_log_fn = fn;
    g_log_user = fn ? user : nullptr;
}

void hx_keymap_load_defaults()
{
    guarded(false, kReadOutOfMemory, [] {
        load_defaults();
        say("hx_keymap: loaded %zu built-in default entries\n", g_map.size());
        return true;
    });
}

const KeyMapEntry* hx_keymap_entries(size_t* out_count)
{
    if (out_count) *out_count = 0;
    return guarded<const KeyMapEntry*>(nullptr, kReadOutOfMemory, [out_count]() -> const KeyMapEntry* {
        fill_if_empty();
        if (out_count) *out_count = g_map.size();
        return g_map.empty() ? nullptr : g_map.data();
    });
}

const char* hx_keymap_sdl_key_token(SDL_Keycode key)
{
    if ((key >= 'a' && key <= 'z') || (key >= '0' && key <= '9')) {
        thread_local char one_char[2];
        one_char[0] = static_cast<char>(key);
        one_char[1] = '\0';
        return one_char;
    }
    for (const NamedKey& named : kNamedKeys) {
        if (named.key == key) return named.name;
    }
    return "?";
}

void hx_keymap_load(const char* path)
{
    const bool loaded = guarded(false, kReadOutOfMemory, [path] {
        load_file(path);
        return true;
    });
    if (loaded) return;
    // whatever the store held half-way goes: the defaults take its place
    // and the bytes read are dropped
    g_report.defaults_used = true;
    g_report.loaded = 0;
    g_loaded.bytes = std::string();
    guarded(false, kReadOutOfMemory, [] {
        load_defaults();
        return true;
    });
}

HXKeymapLoadReport hx_keymap_load_report()
{
    return g_report;
}

bool hx_keymap_save(const char* path, const KeyMapEntry* entries, size_t count)
{
    if (!path || !*path || !entries) return false;
    return guarded(false, kSaveOutOfMemory, [=] { return save_file(path, entries, count); });
}

bool hx_keymap_backup(const char* path, const char* backup_path)
{
    if (!path || !*path || !backup_path || !*backup_path) return false;
    return guarded(false, kSaveOutOfMemory, [=] { return backup_file(path, backup_path, nullptr); });
}

bool hx_keymap_backup_loaded(const char* path, const char* backup_path)
{
    if (!path || !*path || !backup_path || !*backup_path) return false;
    return guarded(false, kSaveOutOfMemory, [=] {
        const bool kept = g_loaded.path == path && !g_loaded.bytes.empty();
        return backup_file(path, backup_path, kept ? &g_loaded.bytes : nullptr);
    });
}

bool hx_keymap_file_changed(const char* path, bool* changed)
{
    if (!changed) return false;
    *changed = false;
    if (!path) return false;
    const char* name = *path ? path : kDefaultCfgPath;
    return guarded(false, kReadOutOfMemory, [=] {
        *changed = file_changed(name);
        return true;
    });
}

bool hx_keymap_lookup_sdl(SDL_Keycode key, uint16_t* out_key_val, uint16_t* out_spec_off)
{
    fill_safely();
    bool found = false;
    uint16_t value = 0;
    uint16_t offset = 0;
    for (const KeyMapEntry& e : g_map) {
        if (e.sdl_key != key) continue;
        if (!found) {
            found = true;
            value = e.key_val;
            offset = e.spec_off;
            continue;
        }
        if (e.key_val != 0) value = e.key_val;
        if (e.spec_off != 0) offset = e.spec_off;
    }
    if (out_key_val) *out_key_val = value;
    if (out_spec_off) *out_spec_off = offset;
    return found;
}

const char* hx_keymap_action_of_bit(uint16_t bit)
{
    fill_safely();
    for (const KeyMapEntry& e : g_map) {
        if (e.key_val == bit && e.spec_off == 0) return e.action;
    }
    return nullptr;
}

const char* hx_keymap_sdl_to_action(SDL_Keycode key)
{
    fill_safely();
    for (const KeyMapEntry& e : g_map) {
        if (e.sdl_key == key) return e.action;
    }
    return nullptr;
}

SDL_Keycode hx_keymap_action_to_sdl(const char* action)
{
    if (!action) return 0;
    fill_safely();
    for (const KeyMapEntry& e : g_map) {
        if (strcmp(e.action, action) == 0) return e.sdl_key;
    }
    return parse_sdl_key(action);
}
