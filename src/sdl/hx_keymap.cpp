#include "hx_keymap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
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
const NamedKey kNamedKeys[] = {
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

// The store. Entries point into g_strings, whose elements never move (a
// deque only appends).
std::vector<KeyMapEntry> g_map;
std::deque<std::string> g_strings;

// Finds an interned name without walking g_strings, so that loading stays
// linear in the file's size when it holds many distinct names. Open
// addressing with linear probing over a power-of-two table kept at most half
// full; each slot keeps the name's hash, so a probe touches the name itself
// only when the hashes agree.
struct InternSlot {
    size_t hash;
    const std::string* name;  // null: empty slot
};
std::vector<InternSlot> g_intern_slots(64, InternSlot{0, nullptr});

InternSlot& find_slot(size_t hash, const std::string& s)
{
    const size_t mask = g_intern_slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        InternSlot& slot = g_intern_slots[i];
        if (!slot.name || (slot.hash == hash && *slot.name == s)) return slot;
    }
}

void grow_intern_slots()
{
    std::vector<InternSlot> old(g_intern_slots.size() * 2);
    old.swap(g_intern_slots);
    for (const InternSlot& slot : old) {
        if (slot.name) find_slot(slot.hash, *slot.name) = slot;
    }
}

// The characters of the stored copy of `s`, made on first sight.
const char* intern(const std::string& s)
{
    const size_t hash = std::hash<std::string>{}(s);
    InternSlot& slot = find_slot(hash, s);
    if (slot.name) return slot.name->c_str();
    slot = {hash, &g_strings.emplace_back(s)};
    const char* chars = slot.name->c_str();
    if (g_strings.size() * 2 > g_intern_slots.size()) grow_intern_slots();
    return chars;
}

void clear_store()
{
    g_map.clear();
    g_strings.clear();
    g_intern_slots.assign(64, InternSlot{0, nullptr});
}

void load_defaults()
{
    clear_store();
    for (const KeyMapEntry& row : kBuiltinDefaults) {
        KeyMapEntry entry = row;
        entry.action = intern(row.action);
        g_map.push_back(entry);
    }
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

SDL_Keycode parse_sdl_key(const char* tok)
{
    if (!tok || !*tok) return 0;
    for (const NamedKey& named : kNamedKeys) {
        if (ascii_iequal(named.name, tok)) return named.key;
    }
    if (tok[1] != '\0') return 0;
    const char c = tok[0];
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
    return 0;
}

// ---- reading ------------------------------------------------------------

// True when `tok` starts with a number (strtoul, base 0) of at most 0xFFFF;
// characters after the number are ignored.
bool parse_hex(const char* tok, uint16_t* out)
{
    char* end = nullptr;
    const unsigned long value = strtoul(tok, &end, 0);
    if (end == tok || value > 0xFFFF) return false;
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

// Parses one record into `out` (fields start at zero) and `action_str`.
// False for blank, comment-only and rejected lines; rejections with a reason
// are reported.
bool parse_line(const char* line_in, KeyMapEntry* out, std::string* action_str)
{
    std::string line(line_in);
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    while (!line.empty() && is_blank(line.back())) line.pop_back();
    if (line.empty()) return false;

    char* cursor = line.data();
    const char* action = next_token(&cursor);
    const char* key = next_token(&cursor);
    if (!key) return false;

    if (strlen(action) > HX_KEYMAP_MAX_ACTION) {
        fprintf(stderr, "hx_keymap: action name longer than %zu characters \u2014 skipped\n", HX_KEYMAP_MAX_ACTION);
        return false;
    }
    *action_str = action;
    out->sdl_key = parse_sdl_key(key);
    if (out->sdl_key == 0) {
        fprintf(stderr, "hx_keymap: unknown SDL key '%s' for action '%s' \u2014 skipped\n", key, action);
        return false;
    }
    while (const char* option = next_token(&cursor)) {
        if (strncmp(option, "key=", 4) == 0) {
            if (!parse_hex(option + 4, &out->key_val)) {
                fprintf(stderr, "hx_keymap: bad key= value '%s'\n", option);
                return false;
            }
        } else if (strncmp(option, "spec=", 5) == 0) {
            if (!parse_hex(option + 5, &out->spec_off)) {
                fprintf(stderr, "hx_keymap: bad spec= value '%s'\n", option);
                return false;
            }
        } else {
            fprintf(stderr, "hx_keymap: unknown token '%s'\n", option);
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

// Splits a stream into LF-terminated lines. A line is read whole however
// long it is, but only its first HX_KEYMAP_MAX_LINE + 2 bytes are kept
// (enough to tell an over-long line from a full-length one ending in CR),
// so memory stays bounded whatever the file holds.
struct LineReader {
    FILE* file = nullptr;
    std::vector<char> buf = std::vector<char>(size_t{64} * 1024);
    size_t pos = 0;
    size_t end = 0;
    std::string line;   // the kept bytes, line end excluded
    size_t length = 0;  // the whole line's length, CR LF or LF excluded
};

bool read_line(LineReader& r)
{
    const size_t keep = HX_KEYMAP_MAX_LINE + 2;
    r.line.clear();
    size_t total = 0;
    char last = '\0';
    bool got_any = false;
    for (;;) {
        if (r.pos == r.end) {
            r.pos = 0;
            r.end = fread(r.buf.data(), 1, r.buf.size(), r.file);
            if (r.end == 0) break;
        }
        got_any = true;
        const char* start = r.buf.data() + r.pos;
        const size_t avail = r.end - r.pos;
        const char* newline = static_cast<const char*>(memchr(start, '\n', avail));
        const size_t n = newline ? static_cast<size_t>(newline - start) : avail;
        if (r.line.size() < keep) r.line.append(start, std::min(n, keep - r.line.size()));
        if (n > 0) last = start[n - 1];
        total += n;
        r.pos += newline ? n + 1 : n;
        if (newline) break;
    }
    r.length = (total > 0 && last == '\r') ? total - 1 : total;
    return got_any;
}

// ---- writing ------------------------------------------------------------

const char kHeader[] = "# Halcyra \u2014 runtime keymap config.\n"
                       "# Generated by halcyra_keymap_editor. Hand-editing OK; comments and\n"
                       "# blank lines you add will be lost the next time the editor saves.\n"
                       "#\n"
                       "# Format: <ACTION>  <SDL_KEY>  [key=0xVAL]  [spec=0xOFF]\n"
                       "\n";

bool write_keymap(FILE* f, const KeyMapEntry* entries, size_t count)
{
    if (fputs(kHeader, f) < 0) return false;
    for (size_t i = 0; i < count; ++i) {
        const KeyMapEntry& e = entries[i];
        if (fprintf(f, "%-10s %-10s", e.action ? e.action : "?", hx_keymap_sdl_key_token(e.sdl_key)) < 0) return false;
        if (e.key_val != 0 && fprintf(f, " key=0x%X", e.key_val) < 0) return false;
        if (e.spec_off != 0 && fprintf(f, " spec=0x%X", e.spec_off) < 0) return false;
        if (fputc('\n', f) == EOF) return false;
    }
    return true;
}

// The file that `path` names once symbolic links are followed, so that a
// save replaces the file and keeps the link. A path that does not exist (or
// a dangling link's target) is returned as it stands: the save creates it.
std::string resolve_links(const char* path)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
        const ssize_t n = readlink(current.c_str(), target.data(), target.size() - 1);
        if (n < 0) return current;
        std::string next(target.data(), static_cast<size_t>(n));
        const size_t slash = current.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) next.insert(0, current, 0, slash + 1);
        current = next;
    }
    return current;
}

// Creates a new, empty file beside `target` (same directory, so the final
// rename cannot cross filesystems) and stores its name in *tmp_path.
int create_temp_beside(const std::string& target, std::string* tmp_path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tmp_path = target + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        const int fd = open(tmp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Makes the rename itself durable; a failure here cannot undo the save.
void sync_directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Fills the temporary file `fd` (named `tmp`), makes it durable and renames
// it over `target`. Returns null on success; otherwise removes the temporary
// file, stores errno in *err and returns what failed, for the message.
const char* replace_through_temp(int fd, const std::string& tmp, const std::string& target, const struct stat* old,
                                 const KeyMapEntry* entries, size_t count, int* err)
{
    const char* failed = nullptr;
    if (old) {
        // Root saving a user's file gives it back to its owner; anyone else
        // cannot, and the new file is theirs as if they had created it.
        if (fchown(fd, old->st_uid, old->st_gid) != 0) { /* not permitted */
        }
        if (fchmod(fd, old->st_mode & 07777) != 0) failed = "cannot write";
    }
    FILE* f = failed ? nullptr : fdopen(fd, "w");
    if (!f) {
        failed = "cannot write";
        *err = errno;
        close(fd);
    } else {
        if (!write_keymap(f, entries, count) || fflush(f) != 0 || fsync(fileno(f)) != 0) failed = "cannot write";
        *err = errno;
        if (fclose(f) != 0 && !failed) {
            failed = "cannot write";
            *err = errno;
        }
    }
    if (!failed && rename(tmp.c_str(), target.c_str()) != 0) {
        failed = "cannot replace";
        *err = errno;
    }
    if (failed) {
        unlink(tmp.c_str());
        return failed;
    }
    sync_directory_of(target);
    return nullptr;
}

}  // namespace

// ---- public interface -----------------------------------------------------

void hx_keymap_load_defaults()
{
    load_defaults();
    fprintf(stderr, "hx_keymap: loaded %zu built-in default entries\n", g_map.size());
}

const KeyMapEntry* hx_keymap_entries(size_t* out_count)
{
    fill_if_empty();
    if (out_count) *out_count = g_map.size();
    return g_map.empty() ? nullptr : g_map.data();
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
    const bool given = path && *path;
    const char* name = given ? path : kDefaultCfgPath;
    FILE* f = fopen(name, "r");
    if (!f) {
        load_defaults();
        if (given) {
            fprintf(stderr, "hx_keymap: '%s' not found, using built-in defaults (%zu entries)\n", name, g_map.size());
        } else {
            fprintf(stderr, "hx_keymap: no '%s' present, using built-in defaults (%zu entries)\n", name, g_map.size());
        }
        return;
    }

    clear_store();
    size_t loaded = 0;
    size_t skipped = 0;
    size_t line_no = 0;
    LineReader reader;
    reader.file = f;
    std::string action;
    while (read_line(reader)) {
        ++line_no;
        if (reader.length > HX_KEYMAP_MAX_LINE) {
            fprintf(stderr, "hx_keymap: line %zu of '%s' is longer than %zu characters \u2014 skipped\n", line_no, name,
                    HX_KEYMAP_MAX_LINE);
            ++skipped;
            continue;
        }
        KeyMapEntry entry{};
        if (parse_line(reader.line.c_str(), &entry, &action)) {
            entry.action = intern(action);
            g_map.push_back(entry);
            ++loaded;
        } else if (has_content(reader.line.c_str())) {
            ++skipped;
        }
    }
    if (ferror(f)) fprintf(stderr, "hx_keymap: cannot read '%s': %s\n", name, strerror(errno));
    fclose(f);

    if (g_map.empty()) {
        load_defaults();
        fprintf(stderr, "hx_keymap: '%s' produced 0 entries, falling back to defaults\n", name);
        return;
    }
    fprintf(stderr, "hx_keymap: loaded %zu entries from '%s' (%zu skipped)\n", loaded, name, skipped);
}

bool hx_keymap_save(const char* path, const KeyMapEntry* entries, size_t count)
{
    if (!path || !*path || !entries) return false;

    const std::string target = resolve_links(path);
    struct stat old;
    const bool exists = stat(target.c_str(), &old) == 0;
    std::string tmp;
    // The rename would replace a file whose permissions forbid writing it;
    // refuse as opening it for writing would.
    const bool writable = !exists || (S_ISREG(old.st_mode) && access(target.c_str(), W_OK) == 0);
    const int fd = writable ? create_temp_beside(target, &tmp) : -1;
    if (fd < 0) {
        fprintf(stderr, "hx_keymap_save: cannot open '%s' for writing\n", path);
        return false;
    }
    int err = 0;
    const char* failed = replace_through_temp(fd, tmp, target, exists ? &old : nullptr, entries, count, &err);
    if (failed) {
        fprintf(stderr, "hx_keymap_save: %s '%s': %s\n", failed, path, strerror(err));
        return false;
    }
    return true;
}

bool hx_keymap_lookup_sdl(SDL_Keycode key, uint16_t* out_key_val, uint16_t* out_spec_off)
{
    fill_if_empty();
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
    fill_if_empty();
    for (const KeyMapEntry& e : g_map) {
        if (e.key_val == bit && e.spec_off == 0) return e.action;
    }
    return nullptr;
}

const char* hx_keymap_sdl_to_action(SDL_Keycode key)
{
    fill_if_empty();
    for (const KeyMapEntry& e : g_map) {
        if (e.sdl_key == key) return e.action;
    }
    return nullptr;
}

SDL_Keycode hx_keymap_action_to_sdl(const char* action)
{
    if (!action) return 0;
    fill_if_empty();
    for (const KeyMapEntry& e : g_map) {
        if (strcmp(e.action, action) == 0) return e.sdl_key;
    }
    return parse_sdl_key(action);
}
