#include "hx_keymap.h"

#include "hx_file.h"
#include "hx_save.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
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
    // every other key SDL 2 names, by its SDLK_ name; PAGEUP and PAGEDOWN
    // are read, PGUP and PGDN above stay the tokens written
    {"EXCLAIM", SDLK_EXCLAIM},
    {"QUOTEDBL", SDLK_QUOTEDBL},
    {"HASH", SDLK_HASH},
    {"PERCENT", SDLK_PERCENT},
    {"DOLLAR", SDLK_DOLLAR},
    {"AMPERSAND", SDLK_AMPERSAND},
    {"QUOTE", SDLK_QUOTE},
    {"LEFTPAREN", SDLK_LEFTPAREN},
    {"RIGHTPAREN", SDLK_RIGHTPAREN},
    {"ASTERISK", SDLK_ASTERISK},
    {"PLUS", SDLK_PLUS},
    {"COMMA", SDLK_COMMA},
    {"MINUS", SDLK_MINUS},
    {"PERIOD", SDLK_PERIOD},
    {"SLASH", SDLK_SLASH},
    {"COLON", SDLK_COLON},
    {"SEMICOLON", SDLK_SEMICOLON},
    {"LESS", SDLK_LESS},
    {"EQUALS", SDLK_EQUALS},
    {"GREATER", SDLK_GREATER},
    {"QUESTION", SDLK_QUESTION},
    {"AT", SDLK_AT},
    {"LEFTBRACKET", SDLK_LEFTBRACKET},
    {"BACKSLASH", SDLK_BACKSLASH},
    {"RIGHTBRACKET", SDLK_RIGHTBRACKET},
    {"CARET", SDLK_CARET},
    {"UNDERSCORE", SDLK_UNDERSCORE},
    {"BACKQUOTE", SDLK_BACKQUOTE},
    {"PRINTSCREEN", SDLK_PRINTSCREEN},
    {"SCROLLLOCK", SDLK_SCROLLLOCK},
    {"PAUSE", SDLK_PAUSE},
    {"PAGEUP", SDLK_PAGEUP},
    {"PAGEDOWN", SDLK_PAGEDOWN},
    {"NUMLOCKCLEAR", SDLK_NUMLOCKCLEAR},
    {"APPLICATION", SDLK_APPLICATION},
    {"POWER", SDLK_POWER},
    {"KP_EQUALS", SDLK_KP_EQUALS},
    {"F13", SDLK_F13},
    {"F14", SDLK_F14},
    {"F15", SDLK_F15},
    {"F16", SDLK_F16},
    {"F17", SDLK_F17},
    {"F18", SDLK_F18},
    {"F19", SDLK_F19},
    {"F20", SDLK_F20},
    {"F21", SDLK_F21},
    {"F22", SDLK_F22},
    {"F23", SDLK_F23},
    {"F24", SDLK_F24},
    {"EXECUTE", SDLK_EXECUTE},
    {"HELP", SDLK_HELP},
    {"MENU", SDLK_MENU},
    {"SELECT", SDLK_SELECT},
    {"STOP", SDLK_STOP},
    {"AGAIN", SDLK_AGAIN},
    {"UNDO", SDLK_UNDO},
    {"CUT", SDLK_CUT},
    {"COPY", SDLK_COPY},
    {"PASTE", SDLK_PASTE},
    {"FIND", SDLK_FIND},
    {"MUTE", SDLK_MUTE},
    {"VOLUMEUP", SDLK_VOLUMEUP},
    {"VOLUMEDOWN", SDLK_VOLUMEDOWN},
    {"KP_COMMA", SDLK_KP_COMMA},
    {"KP_EQUALSAS400", SDLK_KP_EQUALSAS400},
    {"ALTERASE", SDLK_ALTERASE},
    {"SYSREQ", SDLK_SYSREQ},
    {"CANCEL", SDLK_CANCEL},
    {"CLEAR", SDLK_CLEAR},
    {"PRIOR", SDLK_PRIOR},
    {"RETURN2", SDLK_RETURN2},
    {"SEPARATOR", SDLK_SEPARATOR},
    {"OUT", SDLK_OUT},
    {"OPER", SDLK_OPER},
    {"CLEARAGAIN", SDLK_CLEARAGAIN},
    {"CRSEL", SDLK_CRSEL},
    {"EXSEL", SDLK_EXSEL},
    {"KP_00", SDLK_KP_00},
    {"KP_000", SDLK_KP_000},
    {"THOUSANDSSEPARATOR", SDLK_THOUSANDSSEPARATOR},
    {"DECIMALSEPARATOR", SDLK_DECIMALSEPARATOR},
    {"CURRENCYUNIT", SDLK_CURRENCYUNIT},
    {"CURRENCYSUBUNIT", SDLK_CURRENCYSUBUNIT},
    {"KP_LEFTPAREN", SDLK_KP_LEFTPAREN},
    {"KP_RIGHTPAREN", SDLK_KP_RIGHTPAREN},
    {"KP_LEFTBRACE", SDLK_KP_LEFTBRACE},
    {"KP_RIGHTBRACE", SDLK_KP_RIGHTBRACE},
    {"KP_TAB", SDLK_KP_TAB},
    {"KP_BACKSPACE", SDLK_KP_BACKSPACE},
    {"KP_A", SDLK_KP_A},
    {"KP_B", SDLK_KP_B},
    {"KP_C", SDLK_KP_C},
    {"KP_D", SDLK_KP_D},
    {"KP_E", SDLK_KP_E},
    {"KP_F", SDLK_KP_F},
    {"KP_XOR", SDLK_KP_XOR},
    {"KP_POWER", SDLK_KP_POWER},
    {"KP_PERCENT", SDLK_KP_PERCENT},
    {"KP_LESS", SDLK_KP_LESS},
    {"KP_GREATER", SDLK_KP_GREATER},
    {"KP_AMPERSAND", SDLK_KP_AMPERSAND},
    {"KP_DBLAMPERSAND", SDLK_KP_DBLAMPERSAND},
    {"KP_VERTICALBAR", SDLK_KP_VERTICALBAR},
    {"KP_DBLVERTICALBAR", SDLK_KP_DBLVERTICALBAR},
    {"KP_COLON", SDLK_KP_COLON},
    {"KP_HASH", SDLK_KP_HASH},
    {"KP_SPACE", SDLK_KP_SPACE},
    {"KP_AT", SDLK_KP_AT},
    {"KP_EXCLAM", SDLK_KP_EXCLAM},
    {"KP_MEMSTORE", SDLK_KP_MEMSTORE},
    {"KP_MEMRECALL", SDLK_KP_MEMRECALL},
    {"KP_MEMCLEAR", SDLK_KP_MEMCLEAR},
    {"KP_MEMADD", SDLK_KP_MEMADD},
    {"KP_MEMSUBTRACT", SDLK_KP_MEMSUBTRACT},
    {"KP_MEMMULTIPLY", SDLK_KP_MEMMULTIPLY},
    {"KP_MEMDIVIDE", SDLK_KP_MEMDIVIDE},
    {"KP_PLUSMINUS", SDLK_KP_PLUSMINUS},
    {"KP_CLEAR", SDLK_KP_CLEAR},
    {"KP_CLEARENTRY", SDLK_KP_CLEARENTRY},
    {"KP_BINARY", SDLK_KP_BINARY},
    {"KP_OCTAL", SDLK_KP_OCTAL},
    {"KP_DECIMAL", SDLK_KP_DECIMAL},
    {"KP_HEXADECIMAL", SDLK_KP_HEXADECIMAL},
    {"LGUI", SDLK_LGUI},
    {"RGUI", SDLK_RGUI},
    {"MODE", SDLK_MODE},
    {"AUDIONEXT", SDLK_AUDIONEXT},
    {"AUDIOPREV", SDLK_AUDIOPREV},
    {"AUDIOSTOP", SDLK_AUDIOSTOP},
    {"AUDIOPLAY", SDLK_AUDIOPLAY},
    {"AUDIOMUTE", SDLK_AUDIOMUTE},
    {"MEDIASELECT", SDLK_MEDIASELECT},
    {"WWW", SDLK_WWW},
    {"MAIL", SDLK_MAIL},
    {"CALCULATOR", SDLK_CALCULATOR},
    {"COMPUTER", SDLK_COMPUTER},
    {"AC_SEARCH", SDLK_AC_SEARCH},
    {"AC_HOME", SDLK_AC_HOME},
    {"AC_BACK", SDLK_AC_BACK},
    {"AC_FORWARD", SDLK_AC_FORWARD},
    {"AC_STOP", SDLK_AC_STOP},
    {"AC_REFRESH", SDLK_AC_REFRESH},
    {"AC_BOOKMARKS", SDLK_AC_BOOKMARKS},
    {"BRIGHTNESSDOWN", SDLK_BRIGHTNESSDOWN},
    {"BRIGHTNESSUP", SDLK_BRIGHTNESSUP},
    {"DISPLAYSWITCH", SDLK_DISPLAYSWITCH},
    {"KBDILLUMTOGGLE", SDLK_KBDILLUMTOGGLE},
    {"KBDILLUMDOWN", SDLK_KBDILLUMDOWN},
    {"KBDILLUMUP", SDLK_KBDILLUMUP},
    {"EJECT", SDLK_EJECT},
    {"SLEEP", SDLK_SLEEP},
    {"APP1", SDLK_APP1},
    {"APP2", SDLK_APP2},
    {"AUDIOREWIND", SDLK_AUDIOREWIND},
    {"AUDIOFASTFORWARD", SDLK_AUDIOFASTFORWARD},
    {"SOFTLEFT", SDLK_SOFTLEFT},
    {"SOFTRIGHT", SDLK_SOFTRIGHT},
    {"CALL", SDLK_CALL},
    {"ENDCALL", SDLK_ENDCALL},
};

// The store: the entries in load order, and the action names they point at,
// each kept once. A deque never moves its elements as it grows, so the
// entries' pointers stay valid until the store is replaced. g_index (below)
// is built with them.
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
    static const HashKey key = draw_hash_key();  // thread-safe: lookups hash names on any thread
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
// probe compares the names themselves only when these agree, and the place
// of the first entry named so plus one (0: an empty slot), which gives the
// store's copy of the name and, to hx_keymap_action_to_sdl, the name's key.
// A load holds at most HX_KEYMAP_MAX_FILE / 4 entries, well within 32 bits.
struct NameSlot {
    uint32_t hash;
    uint32_t entry;
};

// A table of names: open addressing with linear probing over a power-of-two
// table kept at most half full.
struct NameTable {
    std::vector<NameSlot> slots = std::vector<NameSlot>(64);
};

// The slot holding `name` (whose hash is `hash`) for `entries`, or the empty
// slot where it would go.
size_t name_slot(const NameTable& t, const std::vector<KeyMapEntry>& entries, uint32_t hash, std::string_view name)
{
    const size_t mask = t.slots.size() - 1;
    size_t i = hash & mask;
    for (; t.slots[i].entry != 0; i = (i + 1) & mask) {
        if (t.slots[i].hash == hash && entries[t.slots[i].entry - 1].action == name) break;
    }
    return i;
}

void grow_name_table(NameTable& t)
{
    std::vector<NameSlot> old(t.slots.size() * 2);
    old.swap(t.slots);
    const size_t mask = t.slots.size() - 1;
    for (const NameSlot& slot : old) {
        if (slot.entry == 0) continue;
        size_t i = slot.hash & mask;
        while (t.slots[i].entry != 0) i = (i + 1) & mask;
        t.slots[i] = slot;
    }
}

// A store being built: its entries, its names, and the table that finds
// them. Each load starts from a small table, so a small load after a large
// one takes a small one.
struct StoreBuilder {
    std::vector<KeyMapEntry> entries;
    std::deque<std::string> names;
    NameTable name_table;
};

// The store's copy of `name`, made now if it holds none yet; then the entry
// about to be appended is the first with it.
const char* intern(StoreBuilder& b, std::string_view name)
{
    const auto hash = static_cast<uint32_t>(name_hash(name));
    const size_t i = name_slot(b.name_table, b.entries, hash, name);
    if (b.name_table.slots[i].entry != 0) return b.entries[b.name_table.slots[i].entry - 1].action;
    b.names.emplace_back(name);
    b.name_table.slots[i] = {hash, static_cast<uint32_t>(b.entries.size() + 1)};
    if (2 * b.names.size() > b.name_table.slots.size()) grow_name_table(b.name_table);
    return b.names.back().c_str();
}

// Appends `entry` with its action name `name`, interned.
void add_entry(StoreBuilder& b, KeyMapEntry entry, std::string_view name)
{
    entry.action = intern(b, name);
    b.entries.push_back(entry);
}

// ---- the store's index ----------------------------------------------------

// The lookups answer from tables built with the store rather than scanning
// it: a runtime polls its keys every frame, and a scan took 53 ns against
// the 46 defaults and 264 ns against a 300-line keymap. A probe here takes
// 2.9 to 3.0 ns at 46, 300 and 100,000 entries, where a
// std::unordered_map<int, int> takes 2.8 to 3.3 ns and a flat array 0.5 ns
// (bench/bench_keymap.cpp, lookup/map/array); building them adds no
// measurable time to a 300-line load, nor memory at its peak (the name
// table, kept from the load, finds a name's first entry).
//
// A slot of a table by keycode or by button word: the value, the place of
// the first entry holding it plus one (0: an empty slot), and, by keycode,
// the key's values merged over all its entries in store order.
struct ValueSlot {
    uint32_t value;
    uint32_t entry;
    uint16_t key_val;
    uint16_t spec_off;
};

// Open addressing with linear probing over a power-of-two table kept at most
// half full. A slot's home is the top bits of the value times an odd
// multiplier drawn once per process (multiply-shift hashing), so that no
// file made in advance can steer its keys into one run of slots.
struct ValueTable {
    std::vector<ValueSlot> slots;
    size_t used = 0;
    int shift = 64;  // 64 - log2(slots.size())
};

uint64_t value_multiplier()
{
    static const uint64_t multiplier = name_hash("keycode and button-word tables") | 1;
    return multiplier;
}

size_t value_home(const ValueTable& t, uint32_t value, uint64_t multiplier)
{
    return static_cast<size_t>((value * multiplier) >> t.shift);
}

// The slot holding `value`, or the empty slot where it would go; the table
// must have slots.
size_t value_slot(const ValueTable& t, uint32_t value, uint64_t multiplier)
{
    const size_t mask = t.slots.size() - 1;
    size_t i = value_home(t, value, multiplier);
    while (t.slots[i].entry != 0 && t.slots[i].value != value) i = (i + 1) & mask;
    return i;
}

void grow_value_table(ValueTable& t, uint64_t multiplier)
{
    std::vector<ValueSlot> old(t.slots.empty() ? 16 : t.slots.size() * 2);
    old.swap(t.slots);
    t.shift = 64;
    for (size_t n = t.slots.size(); n > 1; n /= 2) --t.shift;
    for (const ValueSlot& slot : old) {
        if (slot.entry != 0) t.slots[value_slot(t, slot.value, multiplier)] = slot;
    }
}

// The slot for `value`, claimed for the entry at `place` if none held it.
// Returns whether it was claimed.
bool claim_value(ValueTable& t, uint32_t value, size_t place, uint64_t multiplier, ValueSlot** slot)
{
    if (2 * (t.used + 1) > t.slots.size()) grow_value_table(t, multiplier);
    *slot = &t.slots[value_slot(t, value, multiplier)];
    if ((*slot)->entry != 0) return false;
    **slot = {value, static_cast<uint32_t>(place + 1), 0, 0};
    ++t.used;
    return true;
}

// The slot holding `value`, or null.
const ValueSlot* find_value(const ValueTable& t, uint32_t value)
{
    if (t.used == 0) return nullptr;
    const ValueSlot& slot = t.slots[value_slot(t, value, value_multiplier())];
    return slot.entry != 0 ? &slot : nullptr;
}

// What the lookups read besides the entries: by key (hx_keymap_lookup_sdl,
// hx_keymap_sdl_to_action), by the button word of entries without an
// offset (hx_keymap_action_of_bit), and by name (hx_keymap_action_to_sdl).
struct StoreIndex {
    ValueTable by_key;
    ValueTable by_bit;
    NameTable by_name;
};
StoreIndex g_index;

// Whether the store has been filled, which the lookups read before they
// touch it, so that their first fill can run on any thread (fill_if_empty).
std::atomic<bool> g_filled{false};

StoreIndex build_index(StoreBuilder& b)
{
    const uint64_t multiplier = value_multiplier();
    StoreIndex index;
    for (size_t i = 0; i < b.entries.size(); ++i) {
        const KeyMapEntry& e = b.entries[i];
        ValueSlot* slot = nullptr;
        // the first entry of a key gives both values, later ones overwrite
        // with non-zero values only
        if (claim_value(index.by_key, static_cast<uint32_t>(e.sdl_key), i, multiplier, &slot)) {
            slot->key_val = e.key_val;
            slot->spec_off = e.spec_off;
        } else {
            if (e.key_val != 0) slot->key_val = e.key_val;
            if (e.spec_off != 0) slot->spec_off = e.spec_off;
        }
        if (e.spec_off == 0) claim_value(index.by_bit, e.key_val, i, multiplier, &slot);
    }
    index.by_name = std::move(b.name_table);
    return index;
}

// Makes `b` the store, freeing the one it replaces.
void publish(StoreBuilder& b)
{
    StoreIndex index = build_index(b);
    g_map = std::move(b.entries);
    g_strings = std::move(b.names);
    g_index = std::move(index);
    g_filled.store(true, std::memory_order_release);
}

void load_defaults()
{
    StoreBuilder b;
    for (const KeyMapEntry& row : kBuiltinDefaults) add_entry(b, row, row.action);
    publish(b);
}

// Fills a store never filled with the defaults. Lookups on several threads
// may get here at once: one fills, the others wait for it, and none reads
// the store before it is whole.
void fill_if_empty()
{
    if (g_filled.load(std::memory_order_acquire)) return;
    static std::mutex filling;
    const std::lock_guard<std::mutex> lock(filling);
    if (!g_filled.load(std::memory_order_relaxed)) load_defaults();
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
    if (!g_log_fn) {
        fputs(line.c_str(), stderr);
        return;
    }
    // A log function that throws loses its line, and nothing else: the
    // call goes on as if it had returned, since no exception may leave the
    // library and none of the library's own lies behind it.
    try {
        g_log_fn(g_log_user, line.c_str());
    } catch (...) {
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

// `s` with control characters written as escapes, so that text quoted from
// a file can never garble a terminal or a log: C0 ones and DEL as \r, \n,
// \t or \x01, and C1 ones (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in
// UTF-8, which a terminal may obey as it does ESC) as \u0080 to \u009F.
std::string escaped(const char* s)
{
    std::string out;
    for (; *s != '\0'; ++s) {
        const char c = *s;
        const auto next = static_cast<unsigned char>(s[1]);
        char hex[7];
        if (c == '\xC2' && next >= 0x80 && next <= 0x9F) {
            snprintf(hex, sizeof hex, "\\u%04X", next);
            out += hex;
            ++s;
        } else if (!is_control(c)) {
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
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

// The text a file is written in: UTF-8, or UTF-16 or UTF-32 of either
// byte order, which the reader turns into UTF-8 as it reads.
struct TextForm {
    HXKeymapEncoding encoding = HX_KEYMAP_ENCODING_UTF8;
    size_t unit = 1;  // bytes a code unit
    bool big_endian = false;
    size_t mark = 0;  // length of the byte-order mark the file starts with
};

struct LineReader {
    HXFile* file = nullptr;
    const char* name = nullptr;  // the path as messages show it
    TextForm form;
    // The text to split: the file's bytes, or, for UTF-16 and UTF-32, the
    // UTF-8 they decode to, which takes at most 1.5 bytes a byte read.
    std::vector<char> buf = std::vector<char>(READ_BLOCK);
    size_t pos = 0;
    size_t end = 0;
    // UTF-16 and UTF-32: the bytes read and not decoded yet (a code unit cut
    // by the end of a block), and a high surrogate waiting for its low one
    std::vector<char> raw;
    size_t raw_kept = 0;
    char32_t high = 0;
    size_t consumed = 0;  // bytes read from the file so far
    std::string error;    // why a read failed
    std::string line;     // the line's first LINE_KEPT bytes, LF excluded
    size_t length = 0;    // the whole line's length, CR LF or LF excluded
};

enum ReadStatus { READ_LINE, READ_END, READ_FAILED, READ_LIMIT, READ_TIMED_OUT };

// Whether the file's first line is ASCII text in code units of `unit`
// bytes of the given byte order, each holding one character, and holds a
// character before its line end, which is in the `n` bytes at `b`. Such
// units put a NUL byte beside every character, which UTF-8 text never
// holds, so no UTF-8 keymap is taken for UTF-16 or UTF-32 text: not even
// one whose second byte is NUL ("A\0 a" has a space in a unit's high byte).
bool first_line_in_units(const unsigned char* b, size_t n, size_t unit, bool big_endian)
{
    for (size_t at = 0; at + unit <= n; at += unit) {
        const size_t low = big_endian ? at + unit - 1 : at;
        const unsigned char c = b[low];
        if (c == 0 || c >= 0x80) return false;
        for (size_t i = at; i < at + unit; ++i) {
            if (i != low && b[i] != 0) return false;
        }
        if (c == '\n') return at > 0;
    }
    return false;
}

// The text form of a file that starts with the `n` bytes at `b`: UTF-16 or
// UTF-32 by its byte-order mark, or by a first line that leaves no doubt
// (first_line_in_units); UTF-8 otherwise, its byte-order mark skipped.
TextForm text_form(const unsigned char* b, size_t n)
{
    using namespace std::string_view_literals;
    const auto starts = [b, n](std::string_view mark) {
        return n >= mark.size() && memcmp(b, mark.data(), mark.size()) == 0;
    };
    if (starts("\xFF\xFE\0\0"sv)) return {HX_KEYMAP_ENCODING_UTF32, 4, false, 4};
    if (starts("\0\0\xFE\xFF"sv)) return {HX_KEYMAP_ENCODING_UTF32, 4, true, 4};
    if (starts("\xFF\xFE"sv)) return {HX_KEYMAP_ENCODING_UTF16, 2, false, 2};
    if (starts("\xFE\xFF"sv)) return {HX_KEYMAP_ENCODING_UTF16, 2, true, 2};
    if (starts("\xEF\xBB\xBF"sv)) return {HX_KEYMAP_ENCODING_UTF8, 1, false, 3};
    for (const size_t unit : {4, 2}) {
        for (const bool big_endian : {false, true}) {
            if (first_line_in_units(b, n, unit, big_endian)) {
                return {unit == 4 ? HX_KEYMAP_ENCODING_UTF32 : HX_KEYMAP_ENCODING_UTF16, unit, big_endian, 0};
            }
        }
    }
    return {};
}

void put_utf8(char*& out, char32_t c)
{
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the whole code units among the raw bytes into the emptied
// buffer, keeping the bytes of a unit cut short for the next block; at the
// end of the file (`last`) they, like a high surrogate without its low
// one, stand for a character cut short. What is not a character (a lone
// surrogate, a value past U+10FFFF) becomes U+FFFD.
void decode(LineReader& r, bool last)
{
    const auto* in = reinterpret_cast<const unsigned char*>(r.raw.data());
    const size_t unit = r.form.unit;
    const size_t whole = r.raw_kept / unit * unit;
    char* out = r.buf.data();
    for (size_t at = 0; at < whole; at += unit) {
        char32_t c = 0;
        for (size_t i = 0; i < unit; ++i) c |= char32_t{in[at + i]} << (8 * (r.form.big_endian ? unit - 1 - i : i));
        const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
        if (unit == 2 && surrogate && c < 0xDC00) {
            if (r.high != 0) put_utf8(out, REPLACEMENT);
            r.high = c;
            continue;
        }
        if (unit == 2 && surrogate && r.high != 0) {
            put_utf8(out, 0x10000 + ((r.high - 0xD800) << 10) + (c - 0xDC00));
            r.high = 0;
            continue;
        }
        if (r.high != 0) put_utf8(out, REPLACEMENT);
        r.high = 0;
        put_utf8(out, surrogate || c > 0x10FFFF ? REPLACEMENT : c);
    }
    r.raw_kept -= whole;
    memmove(r.raw.data(), r.raw.data() + whole, r.raw_kept);
    if (last && (r.high != 0 || r.raw_kept > 0)) {
        put_utf8(out, REPLACEMENT);
        r.high = 0;
        r.raw_kept = 0;
    }
    r.pos = 0;
    r.end = static_cast<size_t>(out - r.buf.data());
}

// Reads the file's next bytes into `into`, which has room for READ_BLOCK.
// READ_LINE when there are new bytes (*got of them), READ_END at the end of
// the file, READ_FAILED on a read error, READ_LIMIT when the file goes on
// past HX_KEYMAP_MAX_FILE, READ_TIMED_OUT when a file that is not a regular
// one has been read for HX_FILE_READ_TIME_MS. Every byte read is kept in
// into the digest g_read.
ReadStatus read_block(LineReader& r, char* into, size_t* got)
{
    const size_t room = HX_KEYMAP_MAX_FILE - r.consumed;
    if (room == 0) {
        return hx_file_read(r.file, into, 1, got, &r.error) == HX_FILE_DATA ? READ_LIMIT : READ_END;
    }
    switch (hx_file_read(r.file, into, std::min(READ_BLOCK, room), got, &r.error)) {
    case HX_FILE_END: return READ_END;
    case HX_FILE_FAILED: return READ_FAILED;
    case HX_FILE_TIMED_OUT: return READ_TIMED_OUT;
    case HX_FILE_DATA: break;
    }
    r.consumed += *got;
    hx_digest_add(&g_read, into, *got);
    return READ_LINE;
}

// Tells the text form from the file's first block, which lies in the
// buffer, and, for UTF-16 or UTF-32, says so and decodes the block.
void start_text(LineReader& r)
{
    r.form = text_form(reinterpret_cast<const unsigned char*>(r.buf.data()), r.end);
    r.pos = r.form.mark;
    if (r.form.encoding == HX_KEYMAP_ENCODING_UTF8) return;
    g_report.encoding = r.form.encoding;
    say("hx_keymap: '%s' is %s text; read as such\n", r.name,
        r.form.encoding == HX_KEYMAP_ENCODING_UTF16 ? "UTF-16" : "UTF-32");
    r.raw.resize(READ_BLOCK + r.form.unit);
    r.raw_kept = r.end - r.pos;
    memcpy(r.raw.data(), r.buf.data() + r.pos, r.raw_kept);
    r.buf.resize(READ_BLOCK * 2);
    decode(r, false);
}

// Puts the file's next text into the emptied buffer: READ_LINE when there
// is some (which may be none at all, when a block ends inside a code unit),
// otherwise what read_block found.
ReadStatus fill(LineReader& r)
{
    size_t got = 0;
    if (r.form.encoding == HX_KEYMAP_ENCODING_UTF8) {
        const bool at_start = r.consumed == 0;
        const ReadStatus status = read_block(r, r.buf.data(), &got);
        if (status != READ_LINE) return status;
        r.pos = 0;
        r.end = got;
        if (at_start) start_text(r);
        return READ_LINE;
    }
    const ReadStatus status = read_block(r, r.raw.data() + r.raw_kept, &got);
    r.raw_kept += got;
    const bool cut_short_at_end = status == READ_END && (r.raw_kept > 0 || r.high != 0);
    if (status != READ_LINE && !cut_short_at_end) return status;
    decode(r, status == READ_END);
    return READ_LINE;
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
    reader.name = name;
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
        if (status == READ_TIMED_OUT) {
            say("hx_keymap: '%s' is not a regular file and did not end within %d ms \xE2\x80\x94 the rest is not "
                "read\n",
                name, HX_FILE_READ_TIME_MS);
            g_report.file = HX_KEYMAP_FILE_PARTIAL;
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
        if (!opened.missing)
            say("hx_keymap: cannot open '%s': %s\n", shown.c_str(), escaped(opened.reason.c_str()).c_str());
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

    if (built.entries.empty()) {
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

// Runs `body` and returns what it returns, or `failed` when it throws, so
// that no exception leaves the library. Only memory running out throws
// here: a log function's exceptions stay in say_v.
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
    if (g_filled.load(std::memory_order_acquire)) return;  // at once, as every lookup but the first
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
    // and the bytes read are dropped; a file opened was read in part at
    // best, so the load is not clean
    if (g_report.file == HX_KEYMAP_FILE_READ) g_report.file = HX_KEYMAP_FILE_PARTIAL;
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
    const ValueSlot* slot = find_value(g_index.by_key, static_cast<uint32_t>(key));
    if (out_key_val) *out_key_val = slot ? slot->key_val : 0;
    if (out_spec_off) *out_spec_off = slot ? slot->spec_off : 0;
    return slot != nullptr;
}

const char* hx_keymap_action_of_bit(uint16_t bit)
{
    fill_safely();
    const ValueSlot* slot = find_value(g_index.by_bit, bit);
    return slot ? g_map[slot->entry - 1].action : nullptr;
}

const char* hx_keymap_sdl_to_action(SDL_Keycode key)
{
    fill_safely();
    const ValueSlot* slot = find_value(g_index.by_key, static_cast<uint32_t>(key));
    return slot ? g_map[slot->entry - 1].action : nullptr;
}

SDL_Keycode hx_keymap_action_to_sdl(const char* action)
{
    if (!action) return 0;
    fill_safely();
    const std::string_view name = action;
    const NameTable& names = g_index.by_name;
    const size_t i = name_slot(names, g_map, static_cast<uint32_t>(name_hash(name)), name);
    if (names.slots[i].entry != 0) return g_map[names.slots[i].entry - 1].sdl_key;
    return parse_sdl_key(action);
}
