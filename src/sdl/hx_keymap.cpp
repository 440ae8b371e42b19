#include "hx_keymap.h"

#include "hx_file.h"
#include "hx_save.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// The store: the entries in load order, and the action names they point at,
// each kept once. A deque never moves its elements as it grows, so the
// entries' pointers stay valid until the store is replaced.
std::vector<KeyMapEntry> g_map;
std::deque<std::string> g_strings;

// ---- interning ----------------------------------------------------------

// The name table's hash: SipHash-1-3 under a key drawn once per process.
// Where the key is unknown, no file made in advance can steer many names
// into one run of slots, so a load takes about as long, and as much memory,
// whatever the names are. The bytes are read in the host's order: the
// values need only be unpredictable, not the same on every machine.
using HashKey = std::array<uint64_t, 2>;

HashKey draw_hash_key()
{
    try {
        std::random_device device;
        HashKey key{};
        for (uint64_t& half : key) half = (uint64_t{device()} << 32) ^ device();
        return key;
    } catch (...) {
        // no source of randomness (a sandbox without getrandom or
        // /dev/urandom): the clock and where the store lies in memory,
        // which a file made in advance cannot know either
        const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return {now, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&g_map))};
    }
}

uint64_t rotate_left(uint64_t x, int bits)
{
    return (x << bits) | (x >> (64 - bits));
}

struct SipState {
    uint64_t v0, v1, v2, v3;
};

void sip_round(SipState& s)
{
    s.v0 += s.v1;
    s.v1 = rotate_left(s.v1, 13) ^ s.v0;
    s.v0 = rotate_left(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = rotate_left(s.v3, 16) ^ s.v2;
    s.v0 += s.v3;
    s.v3 = rotate_left(s.v3, 21) ^ s.v0;
    s.v2 += s.v1;
    s.v1 = rotate_left(s.v1, 17) ^ s.v2;
    s.v2 = rotate_left(s.v2, 32);
}

void sip_absorb(SipState& s, uint64_t word)
{
    s.v3 ^= word;
    sip_round(s);
    s.v0 ^= word;
}

uint64_t name_hash(std::string_view name)
{
    static const HashKey key = draw_hash_key();
    SipState s{key[0] ^ 0x736f6d6570736575, key[1] ^ 0x646f72616e646f6d, key[0] ^ 0x6c7967656e657261,
               key[1] ^ 0x7465646279746573};
    const size_t whole = name.size() / 8 * 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t word;
        memcpy(&word, name.data() + i, 8);
        sip_absorb(s, word);
    }
    uint64_t last = uint64_t{name.size()} << 56;
    for (size_t i = whole; i < name.size(); ++i)
        last |= uint64_t{static_cast<unsigned char>(name[i])} << (8 * (i - whole));
    sip_absorb(s, last);
    s.v2 ^= 0xFF;
    for (int i = 0; i < 3; ++i) sip_round(s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// A slot of the name table: the low 32 bits of a name's hash, so that a
// probe compares the names themselves only when these agree, and the name's
// place in the store's names plus one (0: an empty slot). A load holds at
// most HX_KEYMAP_MAX_FILE / 4 names, well within 32 bits.
struct NameSlot {
    uint32_t hash;
    uint32_t name;
};

// A store being built, and the table that finds the names it already holds:
// open addressing with linear probing over a power-of-two table kept at
// most half full. The table lives only as long as the load, so a small load
// after a large one starts from a small table.
struct StoreBuilder {
    std::vector<KeyMapEntry> entries;
    std::deque<std::string> names;
    std::vector<NameSlot> slots = std::vector<NameSlot>(64);
};

void grow_name_table(StoreBuilder& b)
{
    std::vector<NameSlot> old(b.slots.size() * 2);
    old.swap(b.slots);
    const size_t mask = b.slots.size() - 1;
    for (const NameSlot& slot : old) {
        if (slot.name == 0) continue;
        size_t i = slot.hash & mask;
        while (b.slots[i].name != 0) i = (i + 1) & mask;
        b.slots[i] = slot;
    }
}

// The store's copy of `name`, made now if it holds none yet.
const char* intern(StoreBuilder& b, std::string_view name)
{
    const auto hash = static_cast<uint32_t>(name_hash(name));
    const size_t mask = b.slots.size() - 1;
    size_t i = hash & mask;
    for (; b.slots[i].name != 0; i = (i + 1) & mask) {
        if (b.slots[i].hash != hash) continue;
        const std::string& held = b.names[b.slots[i].name - 1];
        if (held == name) return held.c_str();
    }
    b.names.emplace_back(name);
    b.slots[i] = {hash, static_cast<uint32_t>(b.names.size())};
    if (2 * b.names.size() > b.slots.size()) grow_name_table(b);
    return b.names.back().c_str();
}

// Appends `entry` with its action name `name`, interned.
void add_entry(StoreBuilder& b, KeyMapEntry entry, std::string_view name)
{
    entry.action = intern(b, name);
    b.entries.push_back(entry);
}

// Makes `b` the store, freeing the one it replaces.
void publish(StoreBuilder& b)
{
    g_map = std::move(b.entries);
    g_strings = std::move(b.names);
}

void load_defaults()
{
    StoreBuilder b;
    for (const KeyMapEntry& row : kBuiltinDefaults) add_entry(b, row, row.action);
    publish(b);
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
    // is a letter, a digit or nothing, found without comparing it with 52
    // names: a load of 1,000,000 lines such as "N0000001 a" takes some 30%
    // less time so.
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

// A digest of every byte the last load read, for its report.
HXDigest g_read;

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

// Where a line comes from, for the messages that name it.
struct LinePlace {
    size_t number;
    const char* file;
};

// Copies `text` into the report's room for it; a longer text keeps its start
// and its end, "..." standing for its middle.
void quote_in_report(const std::string& text)
{
    constexpr size_t room = HX_KEYMAP_SKIPPED_TEXT_SIZE - 1;
    std::string kept = text;
    if (kept.size() > room) {
        const size_t left = room - 3;
        kept = text.substr(0, left - left / 2) + "..." + text.substr(text.size() - left / 2);
    }
    memcpy(g_report.first_skipped_text, kept.c_str(), kept.size() + 1);
}

// Counts a skipped line, keeping the first one's place, reason and text (as
// it lies in the file) in the report.
void count_skipped(const LinePlace& place, HXKeymapSkip why, const char* text = "")
{
    ++g_report.skipped;
    if (why == HX_KEYMAP_SKIP_NO_KEY) ++g_report.skipped_silently;
    if (g_report.first_skipped_line != 0) return;
    g_report.first_skipped_line = place.number;
    g_report.first_skipped_why = why;
    quote_in_report(escaped(text));
}

// True when `tok` starts with a number (strtoul, base 0) of at most 0xFFFF;
// characters after the number are ignored. strtoul negates what follows a
// minus sign modulo its range ("-18446744073709551615" gives 1), so a
// negative number is refused unless it is zero.
bool parse_hex(const char* tok, uint16_t* out)
{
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

// The next separator-delimited token of the string at *cursor, terminated in
// place; null when none is left.
char* next_token(char** cursor)
{
    char* p = *cursor;
    while (is_separator(*p)) ++p;
    if (*p == '\0') return nullptr;
    char* start = p;
    while (*p != '\0' && !is_separator(*p)) ++p;
    if (*p != '\0') *p++ = '\0';
    *cursor = p;
    return start;
}

// Parses one record into `out` (fields start at zero) and `action`, cutting
// the line's comment and its tokens apart in place; `length` is the line's
// length, which holds no NUL. False for blank, comment-only and rejected
// lines; rejected lines are counted, and reported when they have a reason.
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
    if (!key) {
        count_skipped(place, HX_KEYMAP_SKIP_NO_KEY, action);
        return false;
    }

    const std::string_view name(action);
    if (name.size() > HX_KEYMAP_MAX_ACTION) {
        say_rejected("hx_keymap: action name on line %zu of '%s' is longer than %zu characters \xE2\x80\x94 skipped\n",
                     place.number, place.file, HX_KEYMAP_MAX_ACTION);
        count_skipped(place, HX_KEYMAP_SKIP_LONG_ACTION, action);
        return false;
    }
    // A control character would make the name unsaveable (the writer refuses
    // it), so the line is reported now rather than lost at the next save.
    if (std::any_of(name.begin(), name.end(), is_control)) {
        say_rejected("hx_keymap: action name '%s' on line %zu of '%s' holds a control character \xE2\x80\x94 skipped\n",
                     escaped(action).c_str(), place.number, place.file);
        count_skipped(place, HX_KEYMAP_SKIP_CONTROL_IN_ACTION, action);
        return false;
    }
    *action_out = name;
    out->sdl_key = parse_sdl_key(key);
    if (out->sdl_key == 0) {
        say_rejected("hx_keymap: unknown SDL key '%s' for action '%s' \xE2\x80\x94 skipped\n", escaped(key).c_str(),
                     escaped(action).c_str());
        count_skipped(place, HX_KEYMAP_SKIP_UNKNOWN_KEY, key);
        return false;
    }
    while (const char* option = next_token(&cursor)) {
        if (strncmp(option, "key=", 4) == 0) {
            if (!parse_hex(option + 4, &out->key_val)) {
                say_rejected("hx_keymap: bad key= value '%s'\n", escaped(option).c_str());
                count_skipped(place, HX_KEYMAP_SKIP_BAD_NUMBER, option);
                return false;
            }
        } else if (strncmp(option, "spec=", 5) == 0) {
            if (!parse_hex(option + 5, &out->spec_off)) {
                say_rejected("hx_keymap: bad spec= value '%s'\n", escaped(option).c_str());
                count_skipped(place, HX_KEYMAP_SKIP_BAD_NUMBER, option);
                return false;
            }
        } else {
            say_rejected("hx_keymap: unknown token '%s'\n", escaped(option).c_str());
            count_skipped(place, HX_KEYMAP_SKIP_UNKNOWN_OPTION, option);
            return false;
        }
    }
    return true;
}

// Splits a stream into LF-terminated lines, read in blocks. A line is
// measured whole however long it is, but only its first LINE_KEPT bytes are
// kept, enough to tell whether it is over-long, so memory stays bounded
// whatever the file holds. At most HX_KEYMAP_MAX_FILE bytes are read.
constexpr size_t READ_BLOCK = size_t{64} * 1024;
constexpr size_t LINE_KEPT = HX_KEYMAP_MAX_LINE + 1;  // a longest line and its CR

struct LineReader {
    HXFile* file = nullptr;
    std::vector<char> buf = std::vector<char>(READ_BLOCK);
    size_t pos = 0;
    size_t end = 0;
    size_t consumed = 0;  // bytes read from the file so far
    std::string error;    // why a read failed
    std::string line;     // the line's first LINE_KEPT bytes, LF excluded
    size_t length = 0;    // the whole line's length, CR LF or LF excluded
    // HX_KEYMAP_FILE_UTF16 or HX_KEYMAP_FILE_UTF32 for a file of such text
    HXKeymapFileState wide = HX_KEYMAP_FILE_READ;
};

enum ReadStatus { READ_LINE, READ_END, READ_FAILED, READ_LIMIT, READ_SILENT, READ_WIDE };

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// Tells UTF-16 and UTF-32 text from a file's first `n` bytes: by its
// byte-order mark, or by the NUL bytes that either puts beside an ASCII
// first character (a keymap starts with '#', a name or a blank). UTF-8 text
// holds no NUL byte, so neither reading can take a UTF-8 keymap for one.
// HX_KEYMAP_FILE_READ when the file is neither.
HXKeymapFileState wide_encoding(const unsigned char* b, size_t n)
{
    if (n >= 4) {
        const bool little_endian =
            ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] != 0 && b[1] == 0)) && b[2] == 0 && b[3] == 0;
        const bool big_endian = b[0] == 0 && b[1] == 0 && ((b[2] == 0xFE && b[3] == 0xFF) || (b[2] == 0 && b[3] != 0));
        if (little_endian || big_endian) return HX_KEYMAP_FILE_UTF32;
    }
    if (n >= 2) {
        const bool mark = (b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF);
        if (mark || (b[0] == 0) != (b[1] == 0)) return HX_KEYMAP_FILE_UTF16;
    }
    return HX_KEYMAP_FILE_READ;
}

// Reads the file's next block into the emptied buffer. READ_LINE when there
// are new bytes, READ_END at the end of the file, READ_FAILED on a read
// error, READ_LIMIT when the file goes on past HX_KEYMAP_MAX_FILE,
// READ_SILENT when a file that is not a regular one sends nothing for
// HX_FILE_SILENCE_MS, READ_WIDE (for this block and every later one) when
// the file's first bytes are UTF-16 or UTF-32 text. Every byte read goes
// into the digest g_read.
ReadStatus fill(LineReader& r)
{
    const bool at_start = r.consumed == 0;
    const size_t room = HX_KEYMAP_MAX_FILE - r.consumed;
    size_t got = 0;
    if (room == 0) {
        return hx_file_read(r.file, r.buf.data(), 1, &got, &r.error) == HX_FILE_DATA ? READ_LIMIT : READ_END;
    }
    switch (hx_file_read(r.file, r.buf.data(), std::min(READ_BLOCK, room), &got, &r.error)) {
    case HX_FILE_END: return READ_END;
    case HX_FILE_FAILED: return READ_FAILED;
    case HX_FILE_SILENT: return READ_SILENT;
    case HX_FILE_DATA: break;
    }
    r.consumed += got;
    r.pos = 0;
    r.end = got;
    hx_digest_add(&g_read, r.buf.data(), got);
    if (at_start) {
        // editors on Windows start UTF-8 files with a byte-order mark, and
        // may save them as UTF-16
        if (got >= 3 && memcmp(r.buf.data(), kByteOrderMark, 3) == 0) r.pos = 3;
        r.wide = wide_encoding(reinterpret_cast<const unsigned char*>(r.buf.data()), got);
    }
    return r.wide == HX_KEYMAP_FILE_READ ? READ_LINE : READ_WIDE;
}

// Reads the next line. A line cut short by a read error or by the size
// limit is not returned.
ReadStatus read_line(LineReader& r)
{
    r.line.clear();
    size_t total = 0;
    for (;;) {
        if (r.pos == r.end) {
            const ReadStatus status = fill(r);
            if (status == READ_END && total > 0) break;  // a last line without LF
            if (status != READ_LINE) return status;
            continue;
        }
        const char* start = r.buf.data() + r.pos;
        const char* newline = static_cast<const char*>(memchr(start, '\n', r.end - r.pos));
        const size_t n = newline ? static_cast<size_t>(newline - start) : r.end - r.pos;
        r.line.append(start, std::min(n, LINE_KEPT - r.line.size()));
        total += n;
        r.pos += newline ? n + 1 : n;
        if (newline) break;
    }
    // a line not kept whole is over-long with or without a CR
    const bool cr = total > 0 && r.line.size() == total && r.line.back() == '\r';
    r.length = cr ? total - 1 : total;
    return READ_LINE;
}

// Loads or counts the line the reader holds.
void take_line(LineReader& r, const LinePlace& place, StoreBuilder& store)
{
    if (r.length > HX_KEYMAP_MAX_LINE) {
        say_rejected("hx_keymap: line %zu of '%s' is longer than %zu characters \xE2\x80\x94 skipped\n", place.number,
                     place.file, HX_KEYMAP_MAX_LINE);
        count_skipped(place, HX_KEYMAP_SKIP_LONG_LINE);
        return;
    }
    if (r.line.find('\0') != std::string::npos) {
        say_rejected("hx_keymap: line %zu of '%s' holds a NUL byte \xE2\x80\x94 skipped\n", place.number, place.file);
        count_skipped(place, HX_KEYMAP_SKIP_NUL_BYTE);
        return;
    }
    KeyMapEntry entry{};
    std::string_view action;
    if (parse_line(r.line.data(), r.line.size(), &entry, &action, place)) {
        add_entry(store, entry, action);
        ++g_report.loaded;
    }
}

// Reads the open file `f` into `store`, filling g_report; `name` is the
// path as messages show it.
void read_entries(HXFile* f, const char* name, StoreBuilder& store)
{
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
            say("hx_keymap: '%s' goes on past %zu bytes \xE2\x80\x94 the rest is not read\n", name, HX_KEYMAP_MAX_FILE);
            g_report.file = HX_KEYMAP_FILE_PARTIAL;
            break;
        }
        if (status == READ_SILENT) {
            say("hx_keymap: '%s' is not a regular file and sent nothing for %d ms \xE2\x80\x94 the rest is not read\n",
                name, HX_FILE_SILENCE_MS);
            g_report.file = HX_KEYMAP_FILE_PARTIAL;
            break;
        }
        if (status == READ_WIDE) {
            // read on all the same, so that a change to the file shows
            while (fill(reader) == READ_WIDE) {
            }
            g_report.file = reader.wide;
            break;
        }
        take_line(reader, {++line_no, name}, store);
    }
    if (g_rejections_unsaid > 0) {
        say("hx_keymap: %zu more rejected lines of '%s' not shown\n", g_rejections_unsaid, name);
    }
}

// ---- writing ------------------------------------------------------------

const char* const kHeader[] = {
    "# Halcyra \xE2\x80\x94 runtime keymap config.",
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

void load_file(const char* path)
{
    const bool given = path && *path;
    const char* name = given ? path : kDefaultCfgPath;
    const std::string shown = escaped(name);
    g_report = HXKeymapLoadReport{};
    g_read = HXDigest{};
    HXFileOpened opened;
    HXFile* f = hx_file_open_read(name, &opened);
    if (!f) {
        load_defaults();
        g_report.file = opened.missing ? HX_KEYMAP_FILE_MISSING : HX_KEYMAP_FILE_UNREADABLE;
        g_report.defaults_used = true;
        if (given) {
            say("hx_keymap: '%s' not found, using built-in defaults (%zu entries)\n", shown.c_str(), g_map.size());
        } else {
            say("hx_keymap: no '%s' present, using built-in defaults (%zu entries)\n", shown.c_str(), g_map.size());
        }
        return;
    }
    const HXFileHeld closer{f};
    if (opened.lock_waited) {
        say("hx_keymap: another program kept '%s' locked for over %d ms \xE2\x80\x94 read as it is\n", shown.c_str(),
            HX_FILE_LOCK_WAIT_MS);
    }
    const std::string leftover = hx_save_leftover(name, f);
    if (!leftover.empty()) {
        g_report.save_cut_short = true;
        say("hx_keymap: a save into '%s' was cut short; its bytes from before are in '%s'\n", shown.c_str(),
            escaped(leftover.c_str()).c_str());
    }
    // built beside the store, which a log function may read meanwhile
    StoreBuilder built;
    read_entries(f, shown.c_str(), built);
    g_report.bytes_read = g_read.length;
    g_report.digest = hx_digest_value(g_read);

    if (g_report.file == HX_KEYMAP_FILE_UTF16 || g_report.file == HX_KEYMAP_FILE_UTF32) {
        load_defaults();
        g_report.defaults_used = true;
        say("hx_keymap: '%s' is %s text, not UTF-8 \xE2\x80\x94 using built-in defaults (%zu entries)\n", shown.c_str(),
            g_report.file == HX_KEYMAP_FILE_UTF16 ? "UTF-16" : "UTF-32", g_map.size());
    } else if (built.entries.empty()) {
        load_defaults();
        g_report.defaults_used = true;
        say("hx_keymap: '%s' produced 0 entries, falling back to defaults\n", shown.c_str());
    } else {
        publish(built);
        say("hx_keymap: loaded %zu entries from '%s' (%zu skipped)\n", g_report.loaded, shown.c_str(),
            g_report.skipped);
    }
}

// What the last save did; HXKeymapSaved points into it until the next.
HXSaveOutcome g_saved;

bool save_file(const char* path, const KeyMapEntry* entries, size_t count, bool keep_old, HXKeymapSaved* saved)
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
    g_saved = HXSaveOutcome{};
    const bool ok = hx_save_replace(path, text, keep_old, &g_saved);
    // the system's text and the paths alone could hold control characters
    for (const std::string& line : g_saved.why) say("hx_keymap_save: %s\n", escaped(line.c_str()).c_str());
    if (!g_saved.recovered.empty()) {
        say("hx_keymap_save: the bytes that a cut-short save into '%s' kept are now in '%s'\n", shown.c_str(),
            escaped(g_saved.recovered.c_str()).c_str());
    }
    if (!g_saved.backup.empty()) {
        say("hx_keymap_save: the old '%s' is kept as '%s'\n", shown.c_str(), escaped(g_saved.backup.c_str()).c_str());
    }
    if (!saved) return ok;
    HXDigest written;
    hx_digest_add(&written, text.data(), text.size());
    *saved = {ok ? written.length : 0, ok ? hx_digest_value(written) : 0,
              g_saved.backup.empty() ? nullptr : g_saved.backup.c_str(),
              g_saved.recovered.empty() ? nullptr : g_saved.recovered.c_str(), g_saved.backup_failed};
    return ok;
}

// Whether the file at `path` holds other bytes than `bytes` bytes of
// `digest`; not for a file that cannot be opened (nothing of it could be
// kept) or is not a regular one (a save refuses it).
bool file_changed(const char* path, uint64_t bytes, uint64_t digest)
{
    HXFileOpened opened;
    HXFile* f = hx_file_open_read(path, &opened);
    if (!f) return false;
    const HXFileHeld closer{f};
    HXFileInfo info;
    if (!hx_file_info(f, &info) || !info.regular) return false;
    HXDigest now;
    std::vector<char> buf(READ_BLOCK);
    std::string reason;
    while (now.length < HX_KEYMAP_MAX_FILE) {
        size_t got = 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), HX_KEYMAP_MAX_FILE - now.length));
        if (hx_file_read(f, buf.data(), want, &got, &reason) != HX_FILE_DATA) break;
        hx_digest_add(&now, buf.data(), got);
    }
    return now.length != bytes || hx_digest_value(now) != digest;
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
    return hx_keymap_save_keeping(path, entries, count, false, nullptr);
}

bool hx_keymap_save_keeping(const char* path, const KeyMapEntry* entries, size_t count, bool keep_old,
                            HXKeymapSaved* saved)
{
    if (saved) *saved = HXKeymapSaved{};
    if (!path || !*path || !entries) return false;
    return guarded(false, kSaveOutOfMemory, [=] { return save_file(path, entries, count, keep_old, saved); });
}

bool hx_keymap_file_changed(const char* path, uint64_t bytes, uint64_t digest, bool* changed)
{
    if (!changed) return false;
    *changed = false;
    if (!path) return false;
    const char* name = *path ? path : kDefaultCfgPath;
    return guarded(false, kReadOutOfMemory, [=] {
        *changed = file_changed(name, bytes, digest);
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
