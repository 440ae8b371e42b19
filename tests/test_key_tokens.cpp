// The key tokens beyond the first 52: every key SDL 2 names can be bound,
// written and read back. Each token below is read as its SDL keycode in any
// case, and written exactly so; the tokens that were there before keep
// being written as they were, and a keycode SDL has no name for has no
// token still.
#include "hx_keymap.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <string>

namespace {

using test_support::read_file;
using test_support::StderrCapture;
using test_support::TempDir;
using test_support::write_file;

struct Token {
    const char* name;
    SDL_Keycode key;
};

// every key SDL 2 names, by its SDLK_ name, that had no token before
constexpr Token kNewTokens[] = {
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

// Loads `text` as a keymap file; returns what the library wrote on the
// standard error stream.
std::string load_text(const TempDir& dir, const std::string& text)
{
    const std::string path = dir.file("keymap.cfg");
    write_file(path, text);
    StderrCapture capture;
    hx_keymap_load(path.c_str());
    return capture.text();
}

// Returns the line the writer writes for one entry bound to `key`.
std::string saved_line(const TempDir& dir, SDL_Keycode key)
{
    const std::string path = dir.file("saved.cfg");
    const KeyMapEntry entry{"A", key, 0, 0};
    StderrCapture quiet;
    EXPECT_TRUE(hx_keymap_save(path.c_str(), &entry, 1));
    std::vector<std::string> lines = test_support::split_lines(read_file(path));
    if (lines.empty()) return "";
    if (!lines.back().empty() && lines.back().back() == '\r') lines.back().pop_back();  // Windows' line end
    return lines.back();
}

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(KeyTokens, EveryNewTokenIsWrittenAndReadBack)
{
    TempDir dir;
    for (const Token& t : kNewTokens) {
        SCOPED_TRACE(t.name);
        const std::string name = t.name;
        EXPECT_EQ(name.find_first_of(" \t#"), std::string::npos) << "a token the reader would split or cut";
        EXPECT_GT(name.size(), 1u) << "one character is a letter or a digit";
        // PAGEUP and PAGEDOWN are read; PGUP and PGDN stay the tokens written
        if (t.key != SDLK_PAGEUP && t.key != SDLK_PAGEDOWN) {
            EXPECT_STREQ(hx_keymap_sdl_key_token(t.key), t.name);
            char line[64];
            std::snprintf(line, sizeof line, "%-10s %-10s", "A", t.name);
            EXPECT_EQ(saved_line(dir, t.key), line);
        }
        for (const std::string& spelling : {name, lower(name)}) {
            load_text(dir, "A " + spelling + " key=0x10\n");
            size_t count = 0;
            const KeyMapEntry* entries = hx_keymap_entries(&count);
            ASSERT_EQ(count, 1u) << spelling;
            EXPECT_EQ(entries[0].sdl_key, t.key) << spelling;
            EXPECT_EQ(entries[0].key_val, 0x10) << spelling;
        }
    }
}

// The keys the editor used to refuse, each bound and read back: a file
// holding every new token loads whole, in order.
TEST(KeyTokens, AFileOfEveryNewTokenLoadsWhole)
{
    TempDir dir;
    std::string text;
    for (const Token& t : kNewTokens) text += std::string("A_") + t.name + " " + t.name + "\n";
    const std::string err = load_text(dir, text);
    size_t count = 0;
    const KeyMapEntry* entries = hx_keymap_entries(&count);
    ASSERT_EQ(count, std::size(kNewTokens)) << err;
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(entries[i].sdl_key, kNewTokens[i].key) << kNewTokens[i].name;
    EXPECT_NE(err.find("(0 skipped)"), std::string::npos) << err;
}

TEST(KeyTokens, KeysThatHadATokenKeepIt)
{
    const Token kept[] = {
        {"PGUP", SDLK_PAGEUP},     {"PGDN", SDLK_PAGEDOWN},     {"ESCAPE", SDLK_ESCAPE}, {"DELETE", SDLK_DELETE},
        {"KP_PLUS", SDLK_KP_PLUS}, {"CAPSLOCK", SDLK_CAPSLOCK}, {"a", SDLK_a},           {"7", SDLK_7}};
    for (const Token& t : kept) EXPECT_STREQ(hx_keymap_sdl_key_token(t.key), t.name);
}

// "Key not representable in cfg" stays for keys SDL has no name for: a
// letter of another alphabet, a scancode SDL does not name.
TEST(KeyTokens, KeysSdlDoesNotNameHaveNone)
{
    const SDL_Keycode unnamed[] = {
        0,         'A', 0xDF /* sharp s */, 0xE4 /* a umlaut */, 0x20AC /* euro sign */, SDL_SCANCODE_TO_KEYCODE(400),
        0x7FFFFFFF};
    for (SDL_Keycode k : unnamed) EXPECT_STREQ(hx_keymap_sdl_key_token(k), "?") << "key 0x" << std::hex << k;
}

// Returns the words of `text` that could be tokens: runs of capitals,
// digits and '_'.
std::set<std::string> capital_words(const std::string& text)
{
    std::set<std::string> words;
    std::string word;
    for (char c : text + " ") {
        if (std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_') {
            word += c;
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

// The README and the man page list every token a file may hold: each one
// written for a key SDL names, and each shorter name read beside it.
TEST(KeyTokens, ReadmeAndManPageListEveryToken)
{
    std::set<std::string> tokens = {"ESC", "DEL", "PAGEUP", "PAGEDOWN"};
    for (SDL_Keycode k = 1; k < 128; ++k) tokens.insert(hx_keymap_sdl_key_token(k));
    for (int scancode = 0; scancode < SDL_NUM_SCANCODES; ++scancode) {
        tokens.insert(hx_keymap_sdl_key_token(SDL_SCANCODE_TO_KEYCODE(scancode)));
    }
    for (const char* doc : {HX_SOURCE_DIR "/README.md", HX_SOURCE_DIR "/packaging/halcyra_keymap_editor.1"}) {
        const std::set<std::string> listed = capital_words(read_file(doc));
        for (const std::string& token : tokens) {
            if (token.size() == 1) continue;  // a letter, a digit or "?"
            EXPECT_EQ(listed.count(token), 1u) << doc << " does not list " << token;
        }
    }
}

}  // namespace
