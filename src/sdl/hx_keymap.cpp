/*
 * Ties action names to SDL keys and two 16-bit values, in a table read from a text file and
 * written back to it. A load parses the bytes into rows that point into them, then fill copies the
 * names into the store; a file that is absent, unreadable or without a valid row gives the
 * built-in defaults instead. Queries scan the store in load order and fill it with the defaults if
 * nothing has yet. A save validates the entries, renders the whole text and supplies decide to
 * settle whether the old file is kept. A new load replaces the store and the report, so pointers
 * taken from them expire.
 */
#include "hx_keymap.h"

#include "hx_file.h"
#include "hx_save.h"
#include "hx_text.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using namespace hx_internal;

// Used when a load gets a null or empty path. It is relative, so it is looked up in the process's
// working directory.
const char* const kDefaultCfgPath = "halcyra_keymap.cfg";

// Non-zero spec_off values are 0x916C plus the PC set-1 scan code of the key
// the action names (without the E0 prefix for RCTRL, RALT and DEL).
// clang-format off
const KeyMapEntry kBuiltinDefaults[] = {
    {"LEFT", SDLK_LEFT, 0x0200, 0}, {"RIGHT", SDLK_RIGHT, 0x0100, 0}, {"UP", SDLK_UP, 0x0800, 0},
    {"DOWN", SDLK_DOWN, 0x0400, 0}, {"TAB", SDLK_TAB, 0x2000, 0}, {"SPACE", SDLK_SPACE, 0x8000, 0},
    {"RETURN", SDLK_RETURN, 0x8000, 0}, {"E", 'e', 0x0040, 0}, {"S", 's', 0x0080, 0x918B},
    {"D", 'd', 0x4000, 0}, {"F", 'f', 0x8000, 0}, {"LCTRL", SDLK_LCTRL, 0x0020, 0x9189},
    {"RCTRL", SDLK_RCTRL, 0x0020, 0x9189}, {"LALT", SDLK_LALT, 0, 0x91A4}, {"RALT", SDLK_RALT, 0, 0x91A4},
    {"ESC", SDLK_ESCAPE, 0x1000, 0}, {"M", 'm', 0, 0x919E}, {"X", 'x', 0, 0x9199},
    {"F10", SDLK_F10, 0, 0x91B0}, {"DEL", SDLK_DELETE, 0, 0x91BF}, {"Q", 'q', 0, 0x917C},
    {"R", 'r', 0, 0x917F}, {"Y", 'y', 0, 0x9181}, {"A", 'a', 0, 0x918A},
    {"N", 'n', 0, 0x919D}, {"F4", SDLK_F4, 0, 0x91AA}, {"F5", SDLK_F5, 0, 0x91AB},
    {"F6", SDLK_F6, 0, 0x91AC}, {"1", '1', 0x0001, 0x916E}, {"2", '2', 0x0002, 0x916F},
    {"3", '3', 0x0004, 0x9170}, {"F12", SDLK_F12, 0, 0}, {"KP8", SDLK_KP_8, 0x0800, 0},
    {"KP2", SDLK_KP_2, 0x0400, 0}, {"KP5", SDLK_KP_5, 0x0400, 0}, {"KP4", SDLK_KP_4, 0x0200, 0},
    {"KP6", SDLK_KP_6, 0x0100, 0}, {"KPPLUS", SDLK_KP_PLUS, 0x8000, 0}, {"KP7", SDLK_KP_7, 0x0020, 0},
    {"HOME", SDLK_HOME, 0x0020, 0}, {"KP0", SDLK_KP_0, 0x0010, 0}, {"KP9", SDLK_KP_9, 0x0010, 0},
    {"INS", SDLK_INSERT, 0x0010, 0}, {"PGUP", SDLK_PAGEUP, 0x0010, 0}, {"P", 'p', 0x1000, 0},
    {"CAPSLOCK", SDLK_CAPSLOCK, 0x2000, 0},
};
// clang-format on

struct NamedKey {
    // hx_keymap_sdl_key_token returns name.data() as a C string, so a view cut out of a longer
    // literal would hand out too much text.
    std::string_view name;  // of a literal: NUL-terminated
    SDL_Keycode key;
};

// Where a key has two names, the first is the one written.
// clang-format off
constexpr NamedKey kNamedKeys[] = {
    {"LEFT", SDLK_LEFT}, {"RIGHT", SDLK_RIGHT}, {"UP", SDLK_UP}, {"DOWN", SDLK_DOWN}, {"SPACE", SDLK_SPACE},
    {"RETURN", SDLK_RETURN}, {"TAB", SDLK_TAB}, {"ESCAPE", SDLK_ESCAPE}, {"ESC", SDLK_ESCAPE},
    {"DELETE", SDLK_DELETE}, {"DEL", SDLK_DELETE}, {"LCTRL", SDLK_LCTRL}, {"RCTRL", SDLK_RCTRL}, {"LALT", SDLK_LALT},
    {"RALT", SDLK_RALT}, {"LSHIFT", SDLK_LSHIFT}, {"RSHIFT", SDLK_RSHIFT}, {"BACKSPACE", SDLK_BACKSPACE},
    {"F1", SDLK_F1}, {"F2", SDLK_F2}, {"F3", SDLK_F3}, {"F4", SDLK_F4}, {"F5", SDLK_F5}, {"F6", SDLK_F6},
    {"F7", SDLK_F7}, {"F8", SDLK_F8}, {"F9", SDLK_F9}, {"F10", SDLK_F10}, {"F11", SDLK_F11}, {"F12", SDLK_F12},
    {"KP_0", SDLK_KP_0}, {"KP_1", SDLK_KP_1}, {"KP_2", SDLK_KP_2}, {"KP_3", SDLK_KP_3}, {"KP_4", SDLK_KP_4},
    {"KP_5", SDLK_KP_5}, {"KP_6", SDLK_KP_6}, {"KP_7", SDLK_KP_7}, {"KP_8", SDLK_KP_8}, {"KP_9", SDLK_KP_9},
    {"KP_ENTER", SDLK_KP_ENTER}, {"KP_PLUS", SDLK_KP_PLUS}, {"KP_MINUS", SDLK_KP_MINUS},
    {"KP_MULTIPLY", SDLK_KP_MULTIPLY}, {"KP_DIVIDE", SDLK_KP_DIVIDE}, {"KP_PERIOD", SDLK_KP_PERIOD},
    {"HOME", SDLK_HOME}, {"END", SDLK_END}, {"PGUP", SDLK_PAGEUP}, {"PGDN", SDLK_PAGEDOWN}, {"INSERT", SDLK_INSERT},
    {"CAPSLOCK", SDLK_CAPSLOCK},
    // every other key SDL 2 names, by its SDLK_ name; PAGEUP and PAGEDOWN
    // are read, PGUP and PGDN above stay the tokens written
    {"EXCLAIM", SDLK_EXCLAIM}, {"QUOTEDBL", SDLK_QUOTEDBL}, {"HASH", SDLK_HASH}, {"PERCENT", SDLK_PERCENT},
    {"DOLLAR", SDLK_DOLLAR}, {"AMPERSAND", SDLK_AMPERSAND}, {"QUOTE", SDLK_QUOTE}, {"LEFTPAREN", SDLK_LEFTPAREN},
    {"RIGHTPAREN", SDLK_RIGHTPAREN}, {"ASTERISK", SDLK_ASTERISK}, {"PLUS", SDLK_PLUS}, {"COMMA", SDLK_COMMA},
    {"MINUS", SDLK_MINUS}, {"PERIOD", SDLK_PERIOD}, {"SLASH", SDLK_SLASH}, {"COLON", SDLK_COLON},
    {"SEMICOLON", SDLK_SEMICOLON}, {"LESS", SDLK_LESS}, {"EQUALS", SDLK_EQUALS}, {"GREATER", SDLK_GREATER},
    {"QUESTION", SDLK_QUESTION}, {"AT", SDLK_AT}, {"LEFTBRACKET", SDLK_LEFTBRACKET}, {"BACKSLASH", SDLK_BACKSLASH},
    {"RIGHTBRACKET", SDLK_RIGHTBRACKET}, {"CARET", SDLK_CARET}, {"UNDERSCORE", SDLK_UNDERSCORE},
    {"BACKQUOTE", SDLK_BACKQUOTE}, {"PRINTSCREEN", SDLK_PRINTSCREEN}, {"SCROLLLOCK", SDLK_SCROLLLOCK},
    {"PAUSE", SDLK_PAUSE}, {"PAGEUP", SDLK_PAGEUP}, {"PAGEDOWN", SDLK_PAGEDOWN}, {"NUMLOCKCLEAR", SDLK_NUMLOCKCLEAR},
    {"APPLICATION", SDLK_APPLICATION}, {"POWER", SDLK_POWER}, {"KP_EQUALS", SDLK_KP_EQUALS}, {"F13", SDLK_F13},
    {"F14", SDLK_F14}, {"F15", SDLK_F15}, {"F16", SDLK_F16}, {"F17", SDLK_F17}, {"F18", SDLK_F18}, {"F19", SDLK_F19},
    {"F20", SDLK_F20}, {"F21", SDLK_F21}, {"F22", SDLK_F22}, {"F23", SDLK_F23}, {"F24", SDLK_F24},
    {"EXECUTE", SDLK_EXECUTE}, {"HELP", SDLK_HELP}, {"MENU", SDLK_MENU}, {"SELECT", SDLK_SELECT}, {"STOP", SDLK_STOP},
    {"AGAIN", SDLK_AGAIN}, {"UNDO", SDLK_UNDO}, {"CUT", SDLK_CUT}, {"COPY", SDLK_COPY}, {"PASTE", SDLK_PASTE},
    {"FIND", SDLK_FIND}, {"MUTE", SDLK_MUTE}, {"VOLUMEUP", SDLK_VOLUMEUP}, {"VOLUMEDOWN", SDLK_VOLUMEDOWN},
    {"KP_COMMA", SDLK_KP_COMMA}, {"KP_EQUALSAS400", SDLK_KP_EQUALSAS400}, {"ALTERASE", SDLK_ALTERASE},
    {"SYSREQ", SDLK_SYSREQ}, {"CANCEL", SDLK_CANCEL}, {"CLEAR", SDLK_CLEAR}, {"PRIOR", SDLK_PRIOR},
    {"RETURN2", SDLK_RETURN2}, {"SEPARATOR", SDLK_SEPARATOR}, {"OUT", SDLK_OUT}, {"OPER", SDLK_OPER},
    {"CLEARAGAIN", SDLK_CLEARAGAIN}, {"CRSEL", SDLK_CRSEL}, {"EXSEL", SDLK_EXSEL}, {"KP_00", SDLK_KP_00},
    {"KP_000", SDLK_KP_000}, {"THOUSANDSSEPARATOR", SDLK_THOUSANDSSEPARATOR},
    {"DECIMALSEPARATOR", SDLK_DECIMALSEPARATOR}, {"CURRENCYUNIT", SDLK_CURRENCYUNIT},
    {"CURRENCYSUBUNIT", SDLK_CURRENCYSUBUNIT}, {"KP_LEFTPAREN", SDLK_KP_LEFTPAREN},
    {"KP_RIGHTPAREN", SDLK_KP_RIGHTPAREN}, {"KP_LEFTBRACE", SDLK_KP_LEFTBRACE}, {"KP_RIGHTBRACE", SDLK_KP_RIGHTBRACE},
    {"KP_TAB", SDLK_KP_TAB}, {"KP_BACKSPACE", SDLK_KP_BACKSPACE}, {"KP_A", SDLK_KP_A}, {"KP_B", SDLK_KP_B},
    {"KP_C", SDLK_KP_C}, {"KP_D", SDLK_KP_D}, {"KP_E", SDLK_KP_E}, {"KP_F", SDLK_KP_F}, {"KP_XOR", SDLK_KP_XOR},
    {"KP_POWER", SDLK_KP_POWER}, {"KP_PERCENT", SDLK_KP_PERCENT}, {"KP_LESS", SDLK_KP_LESS},
    {"KP_GREATER", SDLK_KP_GREATER}, {"KP_AMPERSAND", SDLK_KP_AMPERSAND}, {"KP_DBLAMPERSAND", SDLK_KP_DBLAMPERSAND},
    {"KP_VERTICALBAR", SDLK_KP_VERTICALBAR}, {"KP_DBLVERTICALBAR", SDLK_KP_DBLVERTICALBAR},
    {"KP_COLON", SDLK_KP_COLON}, {"KP_HASH", SDLK_KP_HASH}, {"KP_SPACE", SDLK_KP_SPACE}, {"KP_AT", SDLK_KP_AT},
    {"KP_EXCLAM", SDLK_KP_EXCLAM}, {"KP_MEMSTORE", SDLK_KP_MEMSTORE}, {"KP_MEMRECALL", SDLK_KP_MEMRECALL},
    {"KP_MEMCLEAR", SDLK_KP_MEMCLEAR}, {"KP_MEMADD", SDLK_KP_MEMADD}, {"KP_MEMSUBTRACT", SDLK_KP_MEMSUBTRACT},
    {"KP_MEMMULTIPLY", SDLK_KP_MEMMULTIPLY}, {"KP_MEMDIVIDE", SDLK_KP_MEMDIVIDE}, {"KP_PLUSMINUS", SDLK_KP_PLUSMINUS},
    {"KP_CLEAR", SDLK_KP_CLEAR}, {"KP_CLEARENTRY", SDLK_KP_CLEARENTRY}, {"KP_BINARY", SDLK_KP_BINARY},
    {"KP_OCTAL", SDLK_KP_OCTAL}, {"KP_DECIMAL", SDLK_KP_DECIMAL}, {"KP_HEXADECIMAL", SDLK_KP_HEXADECIMAL},
    {"LGUI", SDLK_LGUI}, {"RGUI", SDLK_RGUI}, {"MODE", SDLK_MODE}, {"AUDIONEXT", SDLK_AUDIONEXT},
    {"AUDIOPREV", SDLK_AUDIOPREV}, {"AUDIOSTOP", SDLK_AUDIOSTOP}, {"AUDIOPLAY", SDLK_AUDIOPLAY},
    {"AUDIOMUTE", SDLK_AUDIOMUTE}, {"MEDIASELECT", SDLK_MEDIASELECT}, {"WWW", SDLK_WWW}, {"MAIL", SDLK_MAIL},
    {"CALCULATOR", SDLK_CALCULATOR}, {"COMPUTER", SDLK_COMPUTER}, {"AC_SEARCH", SDLK_AC_SEARCH},
    {"AC_HOME", SDLK_AC_HOME}, {"AC_BACK", SDLK_AC_BACK}, {"AC_FORWARD", SDLK_AC_FORWARD}, {"AC_STOP", SDLK_AC_STOP},
    {"AC_REFRESH", SDLK_AC_REFRESH}, {"AC_BOOKMARKS", SDLK_AC_BOOKMARKS}, {"BRIGHTNESSDOWN", SDLK_BRIGHTNESSDOWN},
    {"BRIGHTNESSUP", SDLK_BRIGHTNESSUP}, {"DISPLAYSWITCH", SDLK_DISPLAYSWITCH},
    {"KBDILLUMTOGGLE", SDLK_KBDILLUMTOGGLE}, {"KBDILLUMDOWN", SDLK_KBDILLUMDOWN}, {"KBDILLUMUP", SDLK_KBDILLUMUP},
    {"EJECT", SDLK_EJECT}, {"SLEEP", SDLK_SLEEP}, {"APP1", SDLK_APP1}, {"APP2", SDLK_APP2},
    {"AUDIOREWIND", SDLK_AUDIOREWIND}, {"AUDIOFASTFORWARD", SDLK_AUDIOFASTFORWARD}, {"SOFTLEFT", SDLK_SOFTLEFT},
    {"SOFTRIGHT", SDLK_SOFTRIGHT}, {"CALL", SDLK_CALL}, {"ENDCALL", SDLK_ENDCALL},
};
// clang-format on

// ---- the store ------------------------------------------------------------

// The entries in load order and the action names they point at, each kept
// once; a deque never moves its strings as it grows.
std::vector<KeyMapEntry> g_map;
// The action pointers in g_map, and those the queries return from it, lead here. fill clears this
// deque, so they dangle after the next load.
std::deque<std::string> g_strings;
// Spent by the lazy fill alone; explicit loads go straight to fill and can run any number of
// times.
std::once_flag g_default_fill;
std::atomic<bool> g_filled{false};  // the store has been filled once

// One entry as the reader found it, its name in the text it was read from.
struct Row {
    // A view with no storage of its own: the text behind it has to outlive the row until fill has
    // copied the name.
    std::string_view action;
    SDL_Keycode key = 0;
    uint16_t key_val = 0;
    uint16_t spec_off = 0;
};

// Replaces the store with `rows`, each action name kept once.
void fill(const Row* rows, size_t count)
{
    // the index lives only for the fill: its nodes come from one buffer,
    // which holds a keymap of a few hundred names
    std::byte first_block[16384];
    // Declared before the index so that it is destroyed after it. A keymap too big for the block
    // still works, since the resource then takes further memory from the default heap resource.
    std::pmr::monotonic_buffer_resource arena(first_block, sizeof first_block);
    // Asking for `count` buckets up front avoids rehashing; a monotonic resource gives nothing
    // back until it dies, so each outgrown bucket array would stay in the block as dead space.
    std::pmr::unordered_map<std::string_view, const char*> interned(count, &arena);
    // The old names go before the new rows are read, so `rows` must not point into g_strings. Both
    // callers pass views of literals or of file text.
    g_map.clear();
    g_strings.clear();
    g_map.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // A name not met before gets a null pointer from operator[], and the reference lets the
        // next line store the address in the index. Rows "FIRE F" and "FIRE SPACE" thus end as two
        // entries sharing one "FIRE" string.
        const char*& name = interned[rows[i].action];
        if (!name) name = g_strings.emplace_back(rows[i].action).c_str();
        g_map.push_back({name, rows[i].key, rows[i].key_val, rows[i].spec_off});
    }
    // Set last: a thread whose acquire load in fill_if_empty sees true also sees the finished
    // containers. The flag publishes a fill but is no lock, so callers have to keep loads apart
    // from reads on other threads.
    g_filled.store(true, std::memory_order_release);
}

// Goes through the same fill as a file does, so entries handed out look alike whatever their
// source. The names are literals, which lets the temporary rows die here.
void load_defaults()
{
    std::vector<Row> rows;
    for (const KeyMapEntry& e : kBuiltinDefaults) rows.push_back({e.action, e.sdl_key, e.key_val, e.spec_off});
    fill(rows.data(), rows.size());
}

// Fills a store that no load has filled with the defaults, once, whichever
// thread asks first.
void fill_if_empty()
{
    // The common path costs one atomic read; the once_flag is touched just while the store is
    // still unfilled.
    if (g_filled.load(std::memory_order_acquire)) return;
    // Threads that arrive during the fill block here until it is done, so none of them goes on to
    // scan a half-built map.
    std::call_once(g_default_fill, [] {
        // A load may have filled the store between the first check and this one, and the defaults
        // must not overwrite what it read.
        if (!g_filled.load(std::memory_order_relaxed)) load_defaults();
    });
}

// ---- diagnostics ----------------------------------------------------------

HXKeymapLogFn g_log_fn = nullptr;
// Handed back untouched as the log function's first argument; it stays null while messages go to
// stderr.
void* g_log_user = nullptr;

// Writes one diagnostic line, to the runtime's log function where it set one.
HX_PRINTF(1, 0) void say_v(const char* fmt, va_list args)
{
    // The line is built before either sink is chosen, so a log function gets finished text rather
    // than a format. The pointer it receives dies when this function returns.
    const std::string line = formatted_v(fmt, args);
    if (g_log_fn) {
        g_log_fn(g_log_user, line.c_str());
    } else {
        // fputs and not a printf call: the line can hold a '%' that came from a path or a file,
        // and that must not be read as a format again.
        fputs(line.c_str(), stderr);
    }
}

HX_PRINTF(1, 2) void say(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    say_v(fmt, args);
    va_end(args);
}

// Only these two split tokens. A carriage return in mid-line or a vertical tab therefore stays
// inside its token, where take_line rejects it if that token is the action name.
bool is_separator(char c)
{
    return c == ' ' || c == '\t';
}

bool is_control(char c)
{
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character below 0x20. The cast keeps names beyond ASCII readable.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// `s` with control characters escaped, so that text from a file or a path can
// neither forge a line nor steer a terminal: C0 ones and DEL as \r, \n, \t or
// \x1B, C1 ones (U+0080 to U+009F in UTF-8) as \u0080 to \u009F.
std::string escaped(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // The 0 stands in for a missing next byte, so a lone 0xC2 at the end falls outside the
        // range tested below and is copied as it is.
        const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        char hex[8];
        // After the lead byte 0xC2 the second byte equals the code point: C2 9B is U+009B. So
        // `next` can be printed directly, and the extra ++i consumes the pair as one character.
        if (c == '\xC2' && next >= 0x80 && next <= 0x9F) {
            snprintf(hex, sizeof hex, "\\u%04X", next);
            out += hex;
            ++i;
        } else if (!is_control(c)) {
            out += c;
        } else if (c == '\r' || c == '\n' || c == '\t') {
            out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : "\\t";
        } else {
            snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

// ---- key tokens -----------------------------------------------------------

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for the case of ASCII letters, whatever the locale.
bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Turns a token into a keycode, or 0 when nothing matches. A single letter or digit stands for
// itself in either case, so "E" and "e" both give 'e'. Other single characters go to the table,
// which has no one-character names: ';' has to be written SEMICOLON.
SDL_Keycode parse_sdl_key(std::string_view tok)
{
    if (tok.size() == 1) {
        const char c = ascii_lower(tok[0]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
    }
    for (const NamedKey& named : kNamedKeys) {
        if (ascii_iequal(named.name, tok)) return named.key;
    }
    return 0;
}

// ---- reading --------------------------------------------------------------

// What one pass of the reader over a file's text found. Only a load speaks;
// a save reads quietly what it compares with.
struct Reading {
    // Borrowed from the caller's string, which must outlive the reading. decide leaves it null, as
    // a quiet reading prints nothing.
    const char* name = nullptr;  // the path as messages show it
    bool speak = false;
    // report.file is overwritten just when something goes wrong, so its initial value has to be
    // the one that stands for a whole read.
    HXKeymapLoadReport report{};
    std::string decoded;    // UTF-16 text as UTF-8
    // Because of these views a Reading is passed by reference: moving it could relocate a short
    // `decoded` and leave its rows dangling.
    std::vector<Row> rows;  // their names point into the bytes read or `decoded`
    // Keeps counting past the message limit, which is how read_text knows how many lines went
    // unshown.
    size_t said = 0;        // rejected lines reported
};

HX_PRINTF(2, 3) void say_rejected(Reading& r, const char* fmt, ...)
{
    if (!r.speak) return;
    // The increment comes after the comparison and happens even when nothing is printed: with a
    // limit of N, calls 1 to N print and the later ones are just counted.
    if (r.said++ >= HX_KEYMAP_MAX_REJECTION_MESSAGES) return;
    va_list args;
    va_start(args, fmt);
    say_v(fmt, args);
    va_end(args);
}

// Counts a skipped line, keeping the first one's place, reason and text.
void count_skipped(Reading& r, size_t line_no, HXKeymapSkip why, std::string_view text = {})
{
    HXKeymapLoadReport& rep = r.report;
    ++rep.skipped;
    // These lines are part of `skipped` too. They get a count of their own because take_line
    // prints no message for a name without a key.
    if (why == HX_KEYMAP_SKIP_NO_KEY) ++rep.skipped_silently;
    // Line numbers start at 1, so 0 means no line has been recorded yet.
    if (rep.first_skipped_line != 0) return;
    rep.first_skipped_line = line_no;
    rep.first_skipped_why = why;
    // Escaping comes before cutting because it lengthens the text, one ESC byte becoming the four
    // characters \x1B, and the limit has to hold for what is stored. The 1 taken off leaves room
    // for the NUL that memcpy copies along.
    const std::string kept = cut_middle(escaped(text), HX_KEYMAP_SKIPPED_TEXT_SIZE - 1, "...").text;
    memcpy(rep.first_skipped_text, kept.c_str(), kept.size() + 1);
}

// A number as strtoul reads it with base 0, at most 0xFFFF; what follows it in
// the token is ignored. strtoul negates what follows a minus sign, so a
// negative number is refused unless it is zero.
bool parse_hex(std::string_view digits, uint16_t* out)
{
    const std::string copy(digits);  // strtoul would read on past the token
    const char* tok = copy.c_str();
    char* end = nullptr;
    // Base 0 lets the prefix choose: "0x10" is 16, "10" is 10 and "010" is octal 8.
    const unsigned long value = strtoul(tok, &end, 0);
    // `end == tok` means no digits were found, as with a bare "key=". The range test also catches
    // overflow, for which strtoul returns ULONG_MAX.
    if (end == tok || value > 0xFFFF) return false;
    // With a 64-bit unsigned long, "-0xFFFFFFFFFFFFFFFF" wraps round to 1 and would pass the range
    // test, so the sign itself is looked for. The search stops where the number stopped: "5-3"
    // still reads as 5.
    if (value != 0 && memchr(tok, '-', static_cast<size_t>(end - tok)) != nullptr) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

// The token of `line` that starts at or after `*at`, empty at the end.
std::string_view next_token(std::string_view line, size_t* at)
{
    size_t i = *at;
    while (i < line.size() && is_separator(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_separator(line[i])) ++i;
    *at = i;
    // At the end of the line `start` equals the size, which substr accepts and answers with an
    // empty view. `*at` is left behind the token, so repeated calls walk the line.
    return line.substr(start, i - start);
}

// Reads one line (its end cut off) as an entry, or counts and reports it as
// skipped; blank and comment lines are neither.
void take_line(Reading& r, std::string_view line, size_t line_no)
{
    // The length is tested on the raw line, comment included, and before any scan of its content.
    // The report gets the line number and the reason but no text.
    if (line.size() > HX_KEYMAP_MAX_LINE) {
        say_rejected(r, "hx_keymap: line %zu of '%s' is longer than %zu characters \xE2\x80\x94 skipped\n", line_no,
                     r.name, HX_KEYMAP_MAX_LINE);
        return count_skipped(r, line_no, HX_KEYMAP_SKIP_LONG_LINE);
    }
    // Tested before comments are cut off, so a NUL inside a comment rejects the line as well.
    if (line.find('\0') != std::string_view::npos) {
        say_rejected(r, "hx_keymap: line %zu of '%s' holds a NUL byte \xE2\x80\x94 skipped\n", line_no, r.name);
        return count_skipped(r, line_no, HX_KEYMAP_SKIP_NUL_BYTE);
    }
    // With no '#', find gives npos and the whole line is kept. The mark works anywhere, even
    // inside a token: "FIRE F#x" reads as "FIRE F". That is why unwritable refuses a '#' in a
    // name.
    line = line.substr(0, line.find('#'));
    size_t at = 0;
    const std::string_view action = next_token(line, &at);
    const std::string_view key = next_token(line, &at);
    if (action.empty()) return;
    // A line such as "FIRE" alone lands here: counted, but without a message. Blank and comment
    // lines have already left through the test above.
    if (key.empty()) return count_skipped(r, line_no, HX_KEYMAP_SKIP_NO_KEY, action);
    if (action.size() > HX_KEYMAP_MAX_ACTION) {
        say_rejected(r,
                     "hx_keymap: action name on line %zu of '%s' is longer than %zu characters \xE2\x80\x94 skipped\n",
                     line_no, r.name, HX_KEYMAP_MAX_ACTION);
        return count_skipped(r, line_no, HX_KEYMAP_SKIP_LONG_ACTION, action);
    }
    // the writer refuses such a name, so the line is reported now rather
    // than lost at the next save
    if (std::any_of(action.begin(), action.end(), is_control)) {
        say_rejected(r,
                     "hx_keymap: action name '%s' on line %zu of '%s' holds a control character \xE2\x80\x94 skipped\n",
                     escaped(action).c_str(), line_no, r.name);
        return count_skipped(r, line_no, HX_KEYMAP_SKIP_CONTROL_IN_ACTION, action);
    }
    // Both numbers start at 0, so an option left out reads as 0; append_line in turn omits options
    // that are 0.
    Row row{action, parse_sdl_key(key)};
    if (row.key == 0) {
        say_rejected(r, "hx_keymap: unknown SDL key '%s' for action '%s' \xE2\x80\x94 skipped\n", escaped(key).c_str(),
                     escaped(action).c_str());
        return count_skipped(r, line_no, HX_KEYMAP_SKIP_UNKNOWN_KEY, key);
    }
    // Options come in any order, and a repeated one overrides the earlier. One bad option drops
    // the whole line, since the row is stored after the loop has accepted them all.
    for (std::string_view option; !(option = next_token(line, &at)).empty();) {
        const bool is_key = option.substr(0, 4) == "key=";
        const bool is_spec = option.substr(0, 5) == "spec=";
        if (!is_key && !is_spec) {
            say_rejected(r, "hx_keymap: unknown token '%s'\n", escaped(option).c_str());
            return count_skipped(r, line_no, HX_KEYMAP_SKIP_UNKNOWN_OPTION, option);
        }
        if (!parse_hex(option.substr(is_key ? 4 : 5), is_key ? &row.key_val : &row.spec_off)) {
            say_rejected(r, is_key ? "hx_keymap: bad key= value '%s'\n" : "hx_keymap: bad spec= value '%s'\n",
                         escaped(option).c_str());
            return count_skipped(r, line_no, HX_KEYMAP_SKIP_BAD_NUMBER, option);
        }
    }
    r.rows.push_back(row);
    ++r.report.loaded;
}

// The size of `c` picks one to four bytes, six bits in each continuation byte: U+00E9 becomes C3
// A9. Surrogates are not checked here, because from_utf16 replaces them first.
void put_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
        out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                static_cast<char>(0x80 | (c & 0x3F))};
    } else {
        out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
}

// UTF-16 text after its byte-order mark, as UTF-8; what is no character (a
// lone surrogate, an odd last byte) becomes U+FFFD.
std::string from_utf16(const std::string& bytes, bool big_endian)
{
    std::string out;
    // Reads two bytes at `at`, so callers must make sure that at + 1 is inside the text.
    const auto unit = [&](size_t at) -> char32_t {
        const auto hi = static_cast<unsigned char>(bytes[big_endian ? at : at + 1]);
        const auto lo = static_cast<unsigned char>(bytes[big_endian ? at + 1 : at]);
        return char32_t{hi} << 8 | lo;
    };
    // Starts behind the two-byte mark, so the mark does not become part of the first action name.
    size_t at = 2;
    for (; at + 1 < bytes.size(); at += 2) {
        const char32_t c = unit(at);
        // The bound on at + 3 comes before the second unit is read, so a high surrogate at the
        // very end counts as lone.
        if (c >= 0xD800 && c < 0xDC00 && at + 3 < bytes.size() && unit(at + 2) >= 0xDC00 && unit(at + 2) < 0xE000) {
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The step below then skips the low half, which would otherwise be taken for
            // a lone one.
            put_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (unit(at + 2) - 0xDC00));
            at += 2;
        } else {
            put_utf8(out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
        }
    }
    if (at < bytes.size()) put_utf8(out, 0xFFFD);
    return out;
}

// The length is passed in because some of the marks contain NUL bytes, where strlen would stop
// short.
bool starts_with(const std::string& s, const char* prefix, size_t n)
{
    return s.size() >= n && memcmp(s.data(), prefix, n) == 0;
}

// Reads a file's bytes into r, which then points into them; `whole` is false
// when a read error or the size limit cut them, and the line they cut is
// then not read.
void read_text(Reading& r, const std::string& bytes, bool whole)
{
    // Must come before the UTF-16 test: the little-endian UTF-32 mark begins with FF FE, which is
    // the whole UTF-16 one.
    if (starts_with(bytes, "\xFF\xFE\0\0", 4) || starts_with(bytes, "\0\0\xFE\xFF", 4)) {
        r.report.encoding = HX_KEYMAP_ENCODING_UTF32;
        r.report.file = HX_KEYMAP_FILE_UNREADABLE;
        if (r.speak) say("hx_keymap: '%s' is UTF-32 text, which is not read\n", r.name);
        return;
    }
    std::string_view text = bytes;
    if (starts_with(bytes, "\xFF\xFE", 2) || starts_with(bytes, "\xFE\xFF", 2)) {
        r.report.encoding = HX_KEYMAP_ENCODING_UTF16;
        if (r.speak) say("hx_keymap: '%s' is UTF-16 text; read as such\n", r.name);
        // The views below need text that lives as long as `r`, hence the member and not a local
        // string.
        r.decoded = from_utf16(bytes, bytes[0] == '\xFE');
        text = r.decoded;
    } else if (starts_with(bytes, "\xEF\xBB\xBF", 3)) {
        // Left in place, the mark would be glued to the first action name and that action would
        // not be found by its name.
        text.remove_prefix(3);
    }
    // Keeps everything up to the last newline. If there is none, npos + 1 wraps to 0 and nothing
    // is read.
    if (!whole) text = text.substr(0, text.find_last_of('\n') + 1);
    size_t line_no = 0;
    // A final newline adds no empty line: "A\nB" and "A\nB\n" both count two.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // Takes off one carriage return, for files with CRLF ends. The `end > at` test keeps an
        // empty line from looking at the character before it.
        const size_t length = end > at && text[end - 1] == '\r' ? end - at - 1 : end - at;
        take_line(r, text.substr(at, length), ++line_no);
        // The limit shows as passed once one row too many has been accepted; that row and its
        // count are then taken back. A file with exactly the maximum is therefore not marked
        // partial.
        if (r.rows.size() > HX_KEYMAP_MAX_ENTRIES) {
            r.rows.pop_back();
            --r.report.loaded;
            if (r.speak) {
                say("hx_keymap: '%s' holds more than %zu entries \xE2\x80\x94 the rest is not read\n", r.name,
                    HX_KEYMAP_MAX_ENTRIES);
            }
            r.report.file = HX_KEYMAP_FILE_PARTIAL;
            break;
        }
        // On an unterminated last line this goes one past the size, which ends the loop.
        at = end + 1;
    }
    if (r.speak && r.said > HX_KEYMAP_MAX_REJECTION_MESSAGES) {
        say("hx_keymap: %zu more rejected lines of '%s' not shown\n", r.said - HX_KEYMAP_MAX_REJECTION_MESSAGES,
            r.name);
    }
}

// ---- writing --------------------------------------------------------------

const char* const kHeader[] = {
    "# Halcyra \xE2\x80\x94 runtime keymap config.",
    "# Generated by halcyra_keymap_editor. Hand-editing OK; comments and",
    "# blank lines you add will be lost the next time the editor saves.",
    "#",
    "# Format: <ACTION>  <SDL_KEY>  [key=0xVAL]  [spec=0xOFF]",
    "",
};

// Why `e` cannot be written as a line that reads back as the same entry; ""
// when it can. A null action is written as "?".
std::string unwritable(const KeyMapEntry& e)
{
    // The token function answers "?" for a key it cannot name, and parse_sdl_key would not read
    // that back.
    if (strcmp(hx_keymap_sdl_key_token(e.sdl_key), "?") == 0) {
        return formatted("its key (SDL keycode %d) has no name in the file format", static_cast<int>(e.sdl_key));
    }
    if (!e.action) return "";
    const size_t length = strlen(e.action);
    // With no name, the key token would move into the first column and be read as the action.
    if (length == 0) return "its action name is empty";
    if (length > HX_KEYMAP_MAX_ACTION) {
        return formatted("its action name is longer than %zu characters", HX_KEYMAP_MAX_ACTION);
    }
    // These are the characters that would split the name, start a comment or make take_line reject
    // the line on the next load.
    const auto bad = [](char c) { return is_separator(c) || c == '#' || is_control(c); };
    if (std::any_of(e.action, e.action + length, bad)) {
        return "its action name holds a space, tab, '#' or control character";
    }
    return "";
}

// Appends the line the file holds for one entry: both columns padded to ten
// characters, as "%-10s %-10s" would, then the options that are not 0.
void append_line(std::string& text, std::string_view action, SDL_Keycode key, uint16_t key_val, uint16_t spec_off)
{
    // For a letter or digit the view points into a per-thread buffer that the next token call
    // overwrites, so it is used up here before another call.
    const std::string_view token = hx_keymap_sdl_key_token(key);
    text += action;
    // The comparison guards the unsigned subtraction, which would wrap for a name longer than ten.
    // Such a name is followed by the single space below, so the columns stay apart.
    text.append(action.size() < 10 ? 10 - action.size() : 0, ' ');
    text += ' ';
    text += token;
    text.append(token.size() < 10 ? 10 - token.size() : 0, ' ');
    char option[32];
    // The comma expression fills the buffer, then yields it for appending. LEFT on SDLK_LEFT with
    // 0x0200 comes out as "LEFT       LEFT       key=0x200".
    if (key_val != 0) text += (snprintf(option, sizeof option, " key=0x%X", key_val), option);
    if (spec_off != 0) text += (snprintf(option, sizeof option, " spec=0x%X", spec_off), option);
    text += EOL;
}

// Shared by keymap_text and decide. If the two built their headers differently, decide would take
// each saved file for an edited one and ask for a backup.
std::string header_text()
{
    std::string text;
    for (const char* line : kHeader) text += std::string(line) + EOL;
    return text;
}

// Renders the entries with the same append_line that decide uses to rebuild a file, so both have
// to agree to the byte.
std::string keymap_text(const KeyMapEntry* entries, size_t count)
{
    std::string text = header_text();
    for (size_t i = 0; i < count; ++i) {
        const KeyMapEntry& e = entries[i];
        append_line(text, e.action ? e.action : "?", e.sdl_key, e.key_val, e.spec_off);
    }
    return text;
}

// ---- loading --------------------------------------------------------------

HXKeymapLoadReport g_report{};
std::string g_text;  // the bytes g_report.text points at

// Waits for a save in progress on the file; true when it outlasted the wait.
bool wait_for_saves(const std::string& path)
{
    const std::string lock = lock_path(resolve_link(path));
    return !within_lock_wait([&] { return !lock_in_use(lock); });
}

// Runs one load from start to end: wait for a save, read the bytes, parse them, then replace the
// store and the report. It has no failure result; after trouble the store holds the rows that
// could be read or the defaults, and the report says which.
void load_file(const char* path)
{
    // Null and empty count as the same request for the default path. The distinction matters later
    // just for the wording of a message.
    const bool given = path && *path;
    const std::string name = given ? path : kDefaultCfgPath;
    // r.name points into this string, so it has to stay in scope for as long as `r` is used.
    const std::string shown = escaped(name);
    Reading r;
    r.name = shown.c_str();
    r.speak = true;
    r.report.lock_held = wait_for_saves(name);
    if (r.report.lock_held) {
        say("hx_keymap: another program kept '%s' locked for over %d ms \xE2\x80\x94 read as it is\n", r.name,
            HX_KEYMAP_LOCK_WAIT_MS);
    }
    FileError e;
    FileInfo fi;
    File* f = open_existing(name, false, &e);
    // A failed query and a directory or device get the same reason, and the bytes are then not
    // read.
    if (f && (!info(f, &fi) || !fi.regular)) e.reason = "not a regular file";
    std::string bytes;
    const bool read = f && fi.regular && read_up_to(f, HX_KEYMAP_MAX_FILE, &bytes, &e);
    if (f) close(f);
    // A read that broke off after some bytes is still used: its complete lines are loaded and the
    // file is reported as partial. With no bytes at all the file counts as missing or unreadable.
    if (!read && !bytes.empty()) {
        say("hx_keymap: cannot read '%s': %s\n", r.name, escaped(e.reason).c_str());
        r.report.file = HX_KEYMAP_FILE_PARTIAL;
    } else if (!read) {
        r.report.file = e.missing ? HX_KEYMAP_FILE_MISSING : HX_KEYMAP_FILE_UNREADABLE;
        if (!e.missing) say("hx_keymap: cannot open '%s': %s\n", r.name, escaped(e.reason).c_str());
    } else if (bytes.size() > HX_KEYMAP_MAX_FILE) {
        say("hx_keymap: '%s' goes on past %zu bytes \xE2\x80\x94 the rest is not read\n", r.name, HX_KEYMAP_MAX_FILE);
        bytes.resize(HX_KEYMAP_MAX_FILE);
        r.report.file = HX_KEYMAP_FILE_PARTIAL;
    }
    if (r.report.file == HX_KEYMAP_FILE_MISSING || r.report.file == HX_KEYMAP_FILE_UNREADABLE) {
        load_defaults();
        r.report.defaults_used = true;
        if (given) {
            say("hx_keymap: '%s' not found, using built-in defaults (%zu entries)\n", r.name, g_map.size());
        } else {
            say("hx_keymap: no '%s' present, using built-in defaults (%zu entries)\n", r.name, g_map.size());
        }
    } else {
        // The last argument is false for a partial read, so read_text drops the line that was cut.
        // A shortened "key=0x8000" could otherwise pass as "key=0x80".
        read_text(r, bytes, r.report.file == HX_KEYMAP_FILE_READ);
        // Also reached by a file of comments alone and by UTF-32 text. `defaults_used` is what
        // tells a caller that the entries are not the file's.
        if (r.rows.empty()) {
            load_defaults();
            r.report.defaults_used = true;
            say("hx_keymap: '%s' produced 0 entries, falling back to defaults\n", r.name);
        } else {
            fill(r.rows.data(), r.rows.size());
            say("hx_keymap: loaded %zu entries from '%s' (%zu skipped)\n", r.report.loaded, r.name, r.report.skipped);
        }
    }
    const bool whole = r.report.file == HX_KEYMAP_FILE_MISSING || r.report.file == HX_KEYMAP_FILE_READ ||
                       r.report.encoding == HX_KEYMAP_ENCODING_UTF32;
    // Has to follow the fill and the messages, since the rows point into `bytes` and the move may
    // relocate or empty it.
    g_text = whole ? std::move(bytes) : std::string();  // the store holds its own copy of the names
    g_report = r.report;
    // Taken after g_text has its new content, as the assignment can change the address. A missing
    // file gives an empty text and a partial one null: passed on as `seen`, the first says that
    // nothing was there, the second that nothing is known.
    g_report.text = whole ? g_text.c_str() : nullptr;
    g_report.text_size = whole ? g_text.size() : 0;
}

// ---- saving ---------------------------------------------------------------

// Whether `entries` still hold every row of `base`, in order, but for its key:
// rebinding loses nothing, a new row neither, a row gone or changed does.
bool keeps_rows(const std::vector<Row>& base, const KeyMapEntry* entries, size_t count)
{
    // The search moves forward through `entries` and does not go back, which is what enforces the
    // order. With rows A, B the entries A, X, B pass; B, A fail, because A is found last and
    // nothing remains for B.
    size_t i = 0;
    for (const Row& row : base) {
        while (i < count && !(entries[i].action && row.action == entries[i].action &&
                              row.key_val == entries[i].key_val && row.spec_off == entries[i].spec_off)) {
            ++i;
        }
        // Stepping past the match keeps one entry from standing for two equal rows of the base.
        if (i++ >= count) return false;
    }
    return true;
}

// The backup rule: the file on the disk is kept when the save would drop
// anything of it but the keys the caller rebound.
SaveDecision decide(const OnDisk& disk, const std::string* seen, const KeyMapEntry* entries, size_t count)
{
    if (!disk.present) return {};
    SaveDecision d;
    // Without `seen` there is nothing to compare, so `changed` stays false. A file not read whole
    // counts as changed, as its equality cannot be shown.
    d.changed = seen && (!disk.whole || disk.bytes != *seen);
    if (disk.bytes.empty()) return d;
    // What the caller saw is the base it edited. If the disk holds something else, `changed` is
    // set already and the file is kept whatever this comparison yields.
    const std::string& known = seen ? *seen : disk.bytes;
    Reading base;
    read_text(base, known, true);
    std::string canonical = header_text();
    for (const Row& row : base.rows) append_line(canonical, row.action, row.key, row.key_val, row.spec_off);
    // Rewriting the parsed rows shows what parsing lost: a comment, a skipped line or other
    // spacing makes `canonical` differ. For a file this code wrote, moving FIRE from F to SPACE
    // leaves it equal and keeps_rows ignores the key, so no backup is asked for; one added "#
    // note" line asks for one.
    d.keep = d.changed || !disk.whole || canonical != known || !keeps_rows(base.rows, entries, count);
    return d;
}

struct SaveResult {
    std::string backup;
    std::string text;
    std::string reason;
};
// Holds the strings that an HXKeymapSaved points at, so they last until the same thread saves
// again.
thread_local SaveResult t_saved;

// Refuses what could not be loaded again before it touches the disk, then writes through
// hx_internal::save_file and turns the outcome into messages. The ways out below the set-up go
// through `finish`, so the caller's struct and the log agree.
bool save_file(const char* path, const KeyMapEntry* entries, size_t count, const std::string* seen, unsigned flags,
               HXKeymapSaved* saved)
{
    const std::string shown = escaped(path);
    SaveResult& result = t_saved;
    result = {};
    HXKeymapSaved outcome{};
    // The pointers are taken at the very end, when the strings in `result` no longer change. Text
    // goes out on success and a reason on failure, while a backup name can accompany either.
    const auto finish = [&](bool ok) {
        outcome.backup = result.backup.empty() ? nullptr : result.backup.c_str();
        outcome.reason = ok ? nullptr : result.reason.c_str();
        outcome.text = ok ? result.text.c_str() : nullptr;
        outcome.text_size = ok ? result.text.size() : 0;
        if (!ok && !result.reason.empty()) say("hx_keymap_save: %s\n", result.reason.c_str());
        if (saved) *saved = outcome;
        return ok;
    };
    // One unwritable entry stops the whole save, so a file is not written with a row silently left
    // out. The index in the message counts from 0.
    for (size_t i = 0; i < count; ++i) {
        const std::string why = unwritable(entries[i]);
        if (!why.empty()) {
            result.reason = formatted("cannot save entry %zu to '%s': %s", i, shown.c_str(), why.c_str());
            return finish(false);
        }
    }
    result.text = keymap_text(entries, count);
    // Both limits are those of the loader, compared in the same way: a file exactly at a limit is
    // accepted here and read in full there.
    if (count > HX_KEYMAP_MAX_ENTRIES || result.text.size() > HX_KEYMAP_MAX_FILE) {
        result.reason =
            count > HX_KEYMAP_MAX_ENTRIES
                ? formatted("cannot save %zu entries to '%s': loads stop at %zu entries", count, shown.c_str(),
                            HX_KEYMAP_MAX_ENTRIES)
                : formatted("cannot save %zu entries to '%s': the file would pass %zu bytes, where loads stop", count,
                            shown.c_str(), HX_KEYMAP_MAX_FILE);
        return finish(false);
    }
    // The lambda captures by reference, which works because the request is used within this call.
    // It lets the decision rest on the disk content the writer hands over, not on an earlier look
    // at the file.
    SaveRequest rq{path, &result.text, (flags & HX_KEYMAP_SAVE_UNLESS_CHANGED) != 0,
                   (flags & HX_KEYMAP_SAVE_WITHOUT_BACKUP) != 0,
                   [&](const OnDisk& disk) { return decide(disk, seen, entries, count); }};
    SaveOutcome out;
    const bool ok = hx_internal::save_file(rq, &out);
    outcome.changed = out.changed;
    result.backup = out.backup;
    const std::string why = escaped(out.reason);
    switch (out.failure) {
    case SaveFailure::NONE:
    case SaveFailure::CHANGED: break;
    // The detailed cause goes to the log on its own, and the caller's reason keeps to the short
    // form.
    case SaveFailure::OPEN:
        say("hx_keymap_save: '%s': %s\n", shown.c_str(), why.c_str());
        result.reason = formatted("cannot open '%s' for writing", shown.c_str());
        break;
    case SaveFailure::WRITE: result.reason = formatted("cannot write '%s': %s", shown.c_str(), why.c_str()); break;
    // For this failure the outcome's reason is used as the name of what is held, not as an error
    // text, hence the quotes round it.
    case SaveFailure::LOCKED:
        result.reason = formatted("cannot write '%s': '%s' is held by another program", shown.c_str(), why.c_str());
        break;
    case SaveFailure::BACKUP:
        outcome.backup_failed = true;
        result.reason = formatted("cannot keep a backup of '%s': %s", shown.c_str(), why.c_str());
        break;
    }
    if (out.failure == SaveFailure::CHANGED) result.reason = formatted("'%s' changed on the disk", shown.c_str());
    // Comes before `finish` and does not depend on `ok`: a backup made before a failed write is
    // still on the disk, and the user is told its name.
    if (!result.backup.empty()) {
        say("hx_keymap_save: the old '%s' is kept as '%s'\n", shown.c_str(), escaped(result.backup).c_str());
    }
    return finish(ok);
}

}  // namespace

// ---- public interface -----------------------------------------------------

void hx_keymap_set_log(HXKeymapLogFn fn, void* user) noexcept
{
    // Null brings messages back to stderr and drops the user pointer with it. Both are plain
    // variables, so set them before other threads can log.
    g_log_fn = fn;
    g_log_user = fn ? user : nullptr;
}

// Replaces whatever was loaded, so earlier entry pointers expire, but leaves the report of the
// last load as it was.
void hx_keymap_load_defaults() noexcept
{
    load_defaults();
    say("hx_keymap: loaded %zu built-in default entries\n", g_map.size());
}

// Returns the store itself in load order, not a copy; the pointer holds until the next load or
// call for the defaults.
const KeyMapEntry* hx_keymap_entries(size_t* out_count) noexcept
{
    fill_if_empty();
    if (out_count) *out_count = g_map.size();
    return g_map.empty() ? nullptr : g_map.data();
}

// Gives the token a save writes for a key, or "?" for one without a name. A letter or digit shares
// one buffer per thread, so a second such call changes the first result; copy it if both are
// needed. Table names are literals and stay valid.
const char* hx_keymap_sdl_key_token(SDL_Keycode key) noexcept
{
    if ((key >= 'a' && key <= 'z') || (key >= '0' && key <= '9')) {
        thread_local char one_char[2];
        // The second character is zero from the thread's start and is not written, so the buffer
        // stays terminated.
        one_char[0] = static_cast<char>(key);
        return one_char;
    }
    for (const NamedKey& named : kNamedKeys) {
        // The first match decides between two names: SDLK_DELETE is written DELETE, though DEL is
        // read as well.
        if (named.key == key) return named.name.data();
    }
    return "?";
}

// Like the other public functions it is noexcept, so an allocation that fails ends the program and
// does not throw into the caller.
void hx_keymap_load(const char* path) noexcept
{
    load_file(path);
}

// The struct is a copy, but its `text` still points into g_text and expires with the next load.
HXKeymapLoadReport hx_keymap_load_report() noexcept
{
    return g_report;
}

// Without a `seen` text the save cannot notice a change made meanwhile; the backup is then decided
// from the file on the disk alone.
bool hx_keymap_save(const char* path, const KeyMapEntry* entries, size_t count) noexcept
{
    return hx_keymap_save_over(path, entries, count, nullptr, 0, 0, nullptr);
}

bool hx_keymap_save_over(const char* path, const KeyMapEntry* entries, size_t count, const char* seen, size_t seen_size,
                         unsigned flags, HXKeymapSaved* saved) noexcept
{
    // Cleared first, so a call refused on the next line leaves no stale pointers. That refusal
    // gives neither a reason nor a message, and a null `entries` is refused even for a count of 0.
    if (saved) *saved = HXKeymapSaved{};
    if (!path || !*path || !entries) return false;
    // Copied before save_file clears t_saved, because `seen` can be the text pointer of this
    // thread's previous save. The explicit size keeps NUL bytes in the text.
    const std::string seen_text = seen ? std::string(seen, seen_size) : std::string();
    // Null and empty differ here: null skips the comparison, while an empty text means the caller
    // saw no content, and a file with content then counts as changed.
    return save_file(path, entries, count, seen ? &seen_text : nullptr, flags, saved);
}

// Merges all entries of one key: a later value that is not 0 replaces the earlier one, while a 0
// leaves it. Rows "A F key=0x8000" and "B F spec=0x918B" give both numbers for F. Two different
// key values are not combined; the later wins. For an unknown key the outputs are set to 0.
bool hx_keymap_lookup_sdl(SDL_Keycode key, uint16_t* out_key_val, uint16_t* out_spec_off) noexcept
{
    fill_if_empty();
    bool found = false;
    uint16_t value = 0, offset = 0;
    for (const KeyMapEntry& e : g_map) {
        if (e.sdl_key != key) continue;
        if (!found || e.key_val != 0) value = e.key_val;
        if (!found || e.spec_off != 0) offset = e.spec_off;
        found = true;
    }
    if (out_key_val) *out_key_val = value;
    if (out_spec_off) *out_spec_off = offset;
    return found;
}

// Looks for an entry with exactly this value and no spec offset, the first in load order winning.
// With the defaults 0x0020 gives "KP7", since LCTRL and RCTRL carry an offset, and 0x0080 gives
// null because S has one too. A combined mask matches no single-bit entry.
const char* hx_keymap_action_of_bit(uint16_t bit) noexcept
{
    fill_if_empty();
    for (const KeyMapEntry& e : g_map) {
        if (e.key_val == bit && e.spec_off == 0) return e.action;
    }
    return nullptr;
}

// The first entry names the key, unlike hx_keymap_lookup_sdl, where later entries can still
// override the numbers.
const char* hx_keymap_sdl_to_action(SDL_Keycode key) noexcept
{
    fill_if_empty();
    for (const KeyMapEntry& e : g_map) {
        if (e.sdl_key == key) return e.action;
    }
    return nullptr;
}

// Action names match by exact case and come first, so a file can give a key's name to another key.
// A name that is no action is then tried as a key token in either case: with the defaults "PGDN"
// is no action, yet gives SDLK_PAGEDOWN. 0 means neither matched.
SDL_Keycode hx_keymap_action_to_sdl(const char* action) noexcept
{
    if (!action) return 0;
    fill_if_empty();
    for (const KeyMapEntry& e : g_map) {
        if (strcmp(e.action, action) == 0) return e.sdl_key;
    }
    return parse_sdl_key(action);
}

// Two steps are needed because # does not expand its argument: used directly on the version macro,
// it would yield that macro's name and not its value.
#define HX_KEYMAP_STRINGIFY_(x) #x
#define HX_KEYMAP_STRINGIFY(x) HX_KEYMAP_STRINGIFY_(x)

// Adjacent literals are joined at compile time, so the result is one static string that stays
// valid and needs no freeing.
const char* hx_keymap_version(void) noexcept
{
    return HX_KEYMAP_STRINGIFY(HX_KEYMAP_VERSION_MAJOR) "." HX_KEYMAP_STRINGIFY(
        HX_KEYMAP_VERSION_MINOR) "." HX_KEYMAP_STRINGIFY(HX_KEYMAP_VERSION_PATCH);
}
