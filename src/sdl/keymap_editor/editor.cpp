// The keymap editor's core (see editor.h). The file reads from top to
// bottom: state, commands, drawing, input, and the program with its frame
// loop.

#include "editor.h"

#include "font_8x8.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>

Editor g_editor;

namespace {

// ---- state ----

constexpr int WHEEL_ROWS = 3;     // rows per wheel notch
constexpr int SCROLLBAR_X = 806;  // in the margin right of the rows
constexpr int SCROLLBAR_W = 12;
constexpr int MIN_THUMB_H = 4;  // the least thumb that can still be seen and hit

// The flags column ends where the scrollbar's margin begins. The file line
// and the status bar, above and below the scrollbar, run on to the window's
// right edge.
constexpr int TEXT_RIGHT = LIST_X + LIST_W;  // 804

struct Button {
    int x;
    int w;
    const char* label;
    void (*action)();
};

// Lets the compiler check format_text's format against its arguments.
// (MinGW: the printf its headers chose, Microsoft's or its own C99 one)
#if defined(__MINGW_PRINTF_FORMAT)
#define EDITOR_PRINTF_LIKE __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
#define EDITOR_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define EDITOR_PRINTF_LIKE
#endif

// Returns the printf-style result whole, however long: the drawing cuts a
// text that does not fit where it is shown.
EDITOR_PRINTF_LIKE std::string format_text(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int size = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

}  // namespace

bool in_rect(int mx, int my, int x, int y, int w, int h)
{
    return x <= mx && mx < x + w && y <= my && my < y + h;
}

int row_count()
{
    return static_cast<int>(g_editor.rows.size());
}

namespace {

// Returns the scroll position that puts the last row at the bottom of the
// view, or 0 when every row fits.
int last_scroll_row()
{
    return std::max(0, row_count() - LIST_ROWS);
}

}  // namespace

void scroll_to(int first_row)
{
    g_editor.scroll_row = std::clamp(first_row, 0, last_scroll_row());
}

namespace {

// Returns one past the last row in view.
int view_end()
{
    return std::min(row_count(), g_editor.scroll_row + LIST_ROWS);
}

// Returns row i's rectangle at the current scroll position; drawing and hit
// tests both place rows with it.
SDL_Rect row_rect(int i)
{
    return {LIST_X, LIST_Y + (i - g_editor.scroll_row) * ROW_H, LIST_W, ROW_H};
}

}  // namespace

int row_at(int mx, int my)
{
    for (int i = g_editor.scroll_row; i < view_end(); ++i) {
        SDL_Rect r = row_rect(i);
        if (in_rect(mx, my, r.x, r.y, r.w, r.h)) return i;
    }
    return -1;
}

namespace {

// Scrolls no further than it takes to bring row i into view.
void scroll_into_view(int i)
{
    if (i < g_editor.scroll_row) scroll_to(i);
    if (i >= g_editor.scroll_row + LIST_ROWS) scroll_to(i - LIST_ROWS + 1);
}

}  // namespace

// ---- commands ----

void pull_from_keymap()
{
    g_editor.rows.clear();
    size_t count = 0;
    const KeyMapEntry* entries = hx_keymap_entries(&count);
    g_editor.rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const KeyMapEntry& e = entries[i];
        g_editor.rows.push_back({e.action ? e.action : "?", e.sdl_key, e.key_val, e.spec_off, false});
    }
    g_editor.dirty = false;
    g_editor.selected_row = -1;
    g_editor.cursor_row = -1;  // it pointed into the rows just replaced
    // the view stays where it was as far as the new list reaches
    scroll_to(g_editor.scroll_row);
}

namespace {

// What was wrong with a skipped line, in a player's words, in the order of
// HXKeymapSkip; "%s" stands for the text the report quotes from the line.
constexpr const char* kSkipWords[] = {
    "",  // HX_KEYMAP_SKIP_NONE: no line to name
    "no key after '%s'",
    "unknown key '%s'",
    "bad number '%s'",
    "'%s' is not key= or spec=",
    "action name over 4096 characters",
    "control character in '%s'",
    "over 8192 characters long",
    "holds a NUL byte",
};
static_assert(std::size(kSkipWords) == HX_KEYMAP_SKIP_NUL_BYTE + 1);
static_assert(HX_KEYMAP_MAX_ACTION == 4096 && HX_KEYMAP_MAX_LINE == 8192, "kSkipWords names both limits");

// Returns `n` and the noun for one or for several.
std::string count_of(size_t n, const char* one, const char* several)
{
    return format_text("%zu %s", n, n == 1 ? one : several);
}

// Returns text if it has at most `cells` characters (at least 9), else its
// two ends with "..." between them, `cells` characters in all.
std::string shorten(const std::string& text, size_t cells)
{
    if (text.size() <= cells) return text;
    const size_t kept = cells - 3;
    return text.substr(0, kept - kept / 2) + "..." + text.substr(text.size() - kept / 2);
}

// Returns the room left in the status bar beside `used` characters, but at
// least 9 characters.
size_t status_room(size_t used)
{
    return std::max<size_t>(9, STATUS_CELLS > used ? STATUS_CELLS - used : 0);
}

// Returns head + text + tail, the text losing its middle to "..." as far as
// the whole needs to fit the status bar, but keeping 3 characters at
// either end.
std::string fit_quote(const std::string& head, const std::string& text, const std::string& tail)
{
    return head + shorten(text, status_room(head.size() + tail.size())) + tail;
}

}  // namespace

// What the status bar says after a load that was not clean, so that the
// user sees what of the file the rows lack before saving over it; "" for a
// clean load. It names the first skipped line and what was wrong with it,
// and counts the skipped lines as the library's last line on the standard
// error stream does, saying how many of them no message of their own told.
std::string unclean_load_text(const HXKeymapLoadReport& r)
{
    if (r.file == HX_KEYMAP_FILE_UNREADABLE) {
        return "Cannot read the file; showing the defaults. Save keeps the old file as .bak.";
    }
    // a file that lost lines too says that first; stderr names the text
    if (r.encoding == HX_KEYMAP_ENCODING_UTF16 && r.file == HX_KEYMAP_FILE_READ && r.skipped == 0) {
        return "The file is UTF-16 text: Save writes it as UTF-8 and keeps the original as .bak.";
    }
    if (r.file != HX_KEYMAP_FILE_PARTIAL && r.skipped == 0) return "";
    std::string head;
    if (r.file == HX_KEYMAP_FILE_PARTIAL) {
        head = "File read in part: " + (r.defaults_used ? "no entry" : count_of(r.loaded, "entry", "entries")) + ". ";
    }
    std::string tail = r.defaults_used ? "Defaults shown; Save keeps it as .bak." : "Save keeps it as .bak.";
    if (r.skipped == 0) return head + tail;
    std::string counted = count_of(r.skipped, "line", "lines") + " skipped";
    if (r.skipped_silently > 0) counted += format_text(", %zu silently", r.skipped_silently);
    tail = ". " + counted + ". " + tail;
    const std::string words = kSkipWords[r.first_skipped_why];
    head += format_text("Line %zu: ", r.first_skipped_line);
    const size_t quote = words.find("%s");
    if (quote == std::string::npos) return head + words + tail;
    return fit_quote(head + words.substr(0, quote), r.first_skipped_text, words.substr(quote + 2) + tail);
}

// Loads the config file into the rows; after a load that was not clean,
// says so in the status bar. Returns whether the load was clean.
bool load_rows()
{
    hx_keymap_load(g_editor.cfg_path.c_str());
    pull_from_keymap();
    const HXKeymapLoadReport report = hx_keymap_load_report();
    g_editor.session = FileSession{report.text != nullptr, report.text ? std::string(report.text, report.text_size) : ""};
    const std::string unclean = unclean_load_text(report);
    if (report.lock_held) {
        g_editor.status_msg = "Another program kept the file locked over a second; it was read as it was.";
    } else if (!unclean.empty()) {
        g_editor.status_msg = unclean;
    }
    return unclean.empty() && !report.lock_held;
}

void action_save()
{
    std::vector<KeyMapEntry> entries;
    entries.reserve(g_editor.rows.size());
    for (const EditableRow& row : g_editor.rows) {
        entries.push_back({row.action.c_str(), row.sdl_key, row.key_val, row.spec_off});
    }
    // Another program may have written the file since: the first Save only
    // says so, so that nothing of theirs is lost unseen.
    FileSession& session = g_editor.session;
    const unsigned flags = (session.overwrite_armed ? 0 : HX_KEYMAP_SAVE_UNLESS_CHANGED) |
                           (session.unkept_armed ? HX_KEYMAP_SAVE_WITHOUT_BACKUP : 0);
    HXKeymapSaved saved{};
    const bool ok = hx_keymap_save_over(g_editor.cfg_path.c_str(), entries.empty() ? nullptr : entries.data(),
                                        entries.size(), session.known ? session.seen.data() : nullptr,
                                        session.seen.size(), flags, &saved);
    if (!ok && saved.changed && !session.overwrite_armed) {
        session.overwrite_armed = true;
        g_editor.status_msg = kChangedOnDiskText;
        return;
    }
    if (!ok) {
        session.unkept_armed = saved.backup_failed;
        g_editor.status_msg =
            saved.backup_failed ? "Cannot keep the old file as a backup (see stderr). Save again to write without one."
                                : "SAVE FAILED - check stderr.";
        return;
    }
    for (EditableRow& row : g_editor.rows) row.modified = false;
    g_editor.dirty = false;
    // from here on the file holds the editor's own output
    session = FileSession{true, std::string(saved.text, saved.text_size)};
    std::string status = format_text("Saved %zu entries to %s", entries.size(), g_editor.cfg_path.c_str());
    if (saved.backup) status += std::string("; the old file is kept as ") + saved.backup;
    g_editor.status_msg = status;
}

constexpr const char kChangedOnDiskTextBytes[] =
    "The file changed on disk. Reload to take its new keys, or Save again to overwrite it (backup kept).";
static_assert(sizeof kChangedOnDiskTextBytes - 1 <= STATUS_CELLS);
const char* const kChangedOnDiskText = kChangedOnDiskTextBytes;

// ---- edits and their history ----
//
// Undo and Redo put back whole lists of rows: a keymap has tens to a few
// hundred rows, and a step keeps two copies of them. The file's own rows
// (as loaded or last saved) are kept too, and after Undo or Redo a row shows
// as edited, and the keymap as unsaved, exactly where it differs from them.

namespace {

// The file's rows are what the editor shows now: after a load or a save.
void take_rows_as_file()
{
    g_editor.file_rows = g_editor.rows;
    g_editor.drop_asked = DropCommand::NONE;
}

void forget_history()
{
    g_editor.history.clear();
    g_editor.undone_steps = 0;
}

// Records the step that turned `before` into the rows now; the steps that
// were undone are gone, as in any editor.
void record_step(std::vector<EditableRow> before, std::string undone, std::string redone)
{
    g_editor.history.resize(g_editor.history.size() - g_editor.undone_steps);
    g_editor.undone_steps = 0;
    g_editor.history.push_back({std::move(before), g_editor.rows, std::move(undone), std::move(redone)});
    g_editor.drop_asked = DropCommand::NONE;
}

bool same_entry(const EditableRow& a, const EditableRow& b)
{
    return a.action == b.action && a.sdl_key == b.sdl_key && a.key_val == b.key_val && a.spec_off == b.spec_off;
}

// Shows `rows`, each marked as edited where it differs from the file's.
void put_back(const std::vector<EditableRow>& rows)
{
    g_editor.rows = rows;
    const std::vector<EditableRow>& file = g_editor.file_rows;
    g_editor.dirty = rows.size() != file.size();
    for (size_t i = 0; i < rows.size(); ++i) {
        EditableRow& row = g_editor.rows[i];
        row.modified = i >= file.size() || !same_entry(row, file[i]);
        g_editor.dirty |= row.modified;
    }
    if (g_editor.cursor_row >= row_count()) g_editor.cursor_row = -1;
    scroll_to(g_editor.scroll_row);
    g_editor.drop_asked = DropCommand::NONE;
}

// Loads the config file as the new base of the edits; returns whether the
// load was clean.
bool open_rows()
{
    const bool clean = load_rows();
    take_rows_as_file();
    forget_history();
    return clean;
}

// Returns whether a command that drops the unsaved edits may go on: at once
// when there are none; else only when it was the last such command asked,
// for the same file, and nothing was edited since. The first time it says
// so in the status bar instead.
bool may_drop_edits(DropCommand command, const char* warning, const std::string& path = "")
{
    if (!g_editor.dirty) return true;
    if (g_editor.drop_asked == command && g_editor.drop_asked_path == path) {
        g_editor.drop_asked = DropCommand::NONE;
        return true;
    }
    g_editor.drop_asked = command;
    g_editor.drop_asked_path = path;
    g_editor.status_msg = warning;
    return false;
}

}  // namespace

// A failed save leaves the file as it was, and the rows it holds with it.
void save_edits()
{
    action_save();
    if (!g_editor.dirty) take_rows_as_file();
}

void action_reload()
{
    if (!may_drop_edits(DropCommand::RELOAD, "Unsaved changes: Reload again to drop them.")) return;
    if (!open_rows()) return;
    g_editor.status_msg =
        format_text("Reloaded from %s (%zu entries).", g_editor.cfg_path.c_str(), g_editor.rows.size());
}

void open_file(const std::string& path)
{
    if (!may_drop_edits(DropCommand::OPEN, "Unsaved changes: drop the file again to open it and drop them.", path)) {
        return;
    }
    g_editor.cfg_path = path;
    if (!open_rows()) return;
    g_editor.status_msg = format_text("Opened %s (%zu entries).", g_editor.cfg_path.c_str(), g_editor.rows.size());
}

void action_reset()
{
    if (!may_drop_edits(DropCommand::RESET, "Unsaved changes: Reset Defaults again to drop them.")) return;
    std::vector<EditableRow> before = g_editor.rows;
    hx_keymap_load_defaults();
    pull_from_keymap();
    for (EditableRow& row : g_editor.rows) row.modified = true;
    g_editor.dirty = true;
    g_editor.status_msg = "Reset to built-in defaults (UNSAVED).";
    record_step(std::move(before), "Undone: Reset Defaults; the keys before it are back.",
                "Redone: Reset to built-in defaults (UNSAVED).");
}

void action_quit()
{
    if (!may_drop_edits(DropCommand::QUIT, "Unsaved changes: Quit again to drop them.")) return;
    g_editor.running = false;
}

void action_undo()
{
    if (g_editor.undone_steps == g_editor.history.size()) {
        g_editor.status_msg = "Nothing to undo.";
        return;
    }
    ++g_editor.undone_steps;
    const EditStep& step = g_editor.history[g_editor.history.size() - g_editor.undone_steps];
    put_back(step.before);
    g_editor.status_msg = step.undone;
}

void action_redo()
{
    if (g_editor.undone_steps == 0) {
        g_editor.status_msg = "Nothing to redo.";
        return;
    }
    const EditStep& step = g_editor.history[g_editor.history.size() - g_editor.undone_steps];
    --g_editor.undone_steps;
    put_back(step.after);
    g_editor.status_msg = step.redone;
}

std::vector<int> shared_key_counts(const std::vector<EditableRow>& rows)
{
    std::unordered_map<SDL_Keycode, int> holders;
    for (const EditableRow& row : rows) ++holders[row.sdl_key];
    std::vector<int> others;
    others.reserve(rows.size());
    for (const EditableRow& row : rows) others.push_back(row.sdl_key == SDLK_UNKNOWN ? 0 : holders[row.sdl_key] - 1);
    return others;
}

namespace {

// in hit-test and drawing order
constexpr int N_BUTTONS = 4;
constexpr Button g_buttons[N_BUTTONS] = {
    {16, 160, "[S] Save", save_edits},
    {186, 120, "Reload", action_reload},
    {316, 180, "Reset Defaults", action_reset},
    {714, 90, "[Q] Quit", action_quit},
};

// Returns the button under (mx, my), or -1.
int button_at(int mx, int my)
{
    for (int i = 0; i < N_BUTTONS; ++i) {
        const Button& b = g_buttons[i];
        if (in_rect(mx, my, b.x, BTN_Y, b.w, BTN_H)) return i;
    }
    return -1;
}

// ---- drawing ----
//
// Text uses the 8x8 glyphs of kFont8x8 and no textures. One 1x1 fill per lit
// pixel would cost some 18,000 fills a frame, so each glyph is drawn as a
// few rectangles that together light exactly its lit pixels, worked out by
// cover_glyph when the editor is compiled. Rectangles of one glyph may
// overlap, which changes nothing since a string is one opaque colour; 'A'
// (31 lit pixels) takes 6. A string collects the rectangles of all its
// glyphs, moved to their cells, and fills them with one SDL_RenderFillRects
// call. So every frame is pixel for pixel what per-pixel fills draw, and it
// is still drawn from scratch each time.
//
// A text too long for its place is cut to the cells it has, and the cut
// sign, an ellipsis in one cell, stands where characters were left out. A
// column's text loses its end; the file line and the status bar lose the
// middle of their variable part, keeping what the line says at both ends.
// Only the characters shown are drawn, so a cut text costs no more than a
// short one.

static_assert(sizeof kFont8x8 / CHAR_H == GLYPH_COUNT);

// The most rectangles a glyph's cover takes ('&': 11), and the most
// candidates cover_glyph weighs for one ('&': 17). A glyph that needs more
// fails to compile, since a write past an array's end is no constant
// expression.
constexpr int MAX_CANDIDATES = 32;

// The pixels of a glyph cell as one set: the glyph's bytes stacked, row y in
// bits 8y to 8y + 7, so that pixel (x, y) is bit 8y + 7 - x.
using CellPixels = uint64_t;

constexpr CellPixels rect_pixels(int x, int y, int w, int h)
{
    const CellPixels row = (0xFFu >> x) & ~(0xFFu >> (x + w));
    return row * (0x0101010101010101u >> (8 * (CHAR_H - h))) << (8 * y);
}

constexpr int pixel_count(CellPixels pixels)
{
    int count = 0;
    for (; pixels != 0; pixels &= pixels - 1) ++count;
    return count;
}

// Returns rectangles that together light exactly the glyph's lit pixels:
// the fewest for every glyph of kFont8x8. The candidates are the glyph's
// maximal rectangles, the all-lit ones that grow in no direction and stay
// all lit (some least cover uses only those). The pixel that the fewest
// candidates light is covered first, by whichever of them lights the most
// pixels still dark, until none is.
constexpr GlyphRects cover_glyph(const uint8_t (&rows)[CHAR_H])
{
    CellPixels lit = 0;
    for (int y = 0; y < CHAR_H; ++y) lit |= CellPixels{rows[y]} << (8 * y);
    auto all_lit = [lit](int x, int y, int w, int h) {
        return x >= 0 && y >= 0 && x + w <= CHAR_W && y + h <= CHAR_H && (rect_pixels(x, y, w, h) & ~lit) == 0;
    };

    SDL_Rect candidates[MAX_CANDIDATES]{};
    CellPixels candidate_pixels[MAX_CANDIDATES]{};
    int candidate_count = 0;
    for (int y = 0; y < CHAR_H; ++y) {
        for (int x = 0; x < CHAR_W; ++x) {
            for (int h = 1; all_lit(x, y, 1, h); ++h) {
                for (int w = 1; all_lit(x, y, w, h); ++w) {
                    if (all_lit(x - 1, y, w + 1, h) || all_lit(x, y - 1, w, h + 1) || all_lit(x, y, w + 1, h) ||
                        all_lit(x, y, w, h + 1))
                        continue;
                    candidates[candidate_count] = {x, y, w, h};
                    candidate_pixels[candidate_count++] = rect_pixels(x, y, w, h);
                }
            }
        }
    }

    GlyphRects cover{};
    for (CellPixels dark = lit; dark != 0;) {
        CellPixels pixel = 0;
        int fewest = MAX_CANDIDATES + 1;
        for (CellPixels rest = dark; rest != 0; rest &= rest - 1) {
            const CellPixels p = rest & (~rest + 1);
            int lighting = 0;
            for (int i = 0; i < candidate_count; ++i) lighting += (candidate_pixels[i] & p) != 0;
            if (lighting < fewest) {
                fewest = lighting;
                pixel = p;
            }
        }
        int best = 0;
        int most = 0;  // each candidate lighting `pixel` lights at least it
        for (int i = 0; i < candidate_count; ++i) {
            const int lights = (candidate_pixels[i] & pixel) == 0 ? 0 : pixel_count(candidate_pixels[i] & dark);
            if (lights > most) {
                most = lights;
                best = i;
            }
        }
        cover.rects[cover.count++] = candidates[best];
        dark &= ~candidate_pixels[best];
    }
    return cover;
}

template <size_t... GLYPH>
constexpr std::array<GlyphRects, GLYPH_COUNT> cover_font(std::index_sequence<GLYPH...>)
{
    return {cover_glyph(kFont8x8[GLYPH])...};
}

}  // namespace

constexpr std::array<GlyphRects, GLYPH_COUNT> kGlyphRects = cover_font(std::make_index_sequence<GLYPH_COUNT>{});

namespace {

// three dots on the baseline, one pixel wide each, unlike any glyph of the
// font, so that a cut text never reads as a whole one: rows 5 and 6 are
// ".#.#.#..", one rectangle a dot
constexpr GlyphRects kCutSignRects = {{{1, 5, 1, 2}, {3, 5, 1, 2}, {5, 5, 1, 2}}, 3};

constexpr size_t NO_CUT = std::string::npos;

}  // namespace

void set_color(SDL_Renderer* r, uint32_t rgb, uint8_t a)
{
    SDL_SetRenderDrawColor(r, (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, a);
}

namespace {

void fill_rect(SDL_Renderer* r, const SDL_Rect& rect, uint32_t rgb)
{
    set_color(r, rgb, 255);
    SDL_RenderFillRect(r, &rect);
}

// Adds the rectangles of a glyph, top-left corner at (x, y), to the batch
// that draw_text fills.
void add_glyph(std::vector<SDL_Rect>& batch, int x, int y, const GlyphRects& g)
{
    for (int i = 0; i < g.count; ++i) {
        const SDL_Rect& part = g.rects[i];
        batch.push_back({x + part.x, y + part.y, part.w, part.h});
    }
}

void draw_char(std::vector<SDL_Rect>& batch, int x, int y, char c)
{
    // bytes below 0x20 wrap past the table, like 0x7F and every byte of a
    // multi-byte UTF-8 sequence, and all of them show as '?'
    uint8_t glyph = static_cast<uint8_t>(static_cast<uint8_t>(c) - 0x20);
    if (glyph >= GLYPH_COUNT) glyph = '?' - 0x20;
    add_glyph(batch, x, y, kGlyphRects[glyph]);
}

// The rectangles of the string being drawn; kept from string to string and
// frame to frame so that drawing text allocates nothing once it has grown.
std::vector<SDL_Rect> g_text_batch;

}  // namespace

namespace {

// Returns the length of the UTF-8 sequence at s[i] when it is a whole and
// well-formed one, else 1.
size_t sequence_length(const std::string& s, size_t i)
{
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    if (lead >= 0xE0 && lead <= 0xEF) n = 3;
    if (lead >= 0xF0 && lead <= 0xF4) n = 4;
    if (n == 1 || i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

}  // namespace

void draw_text(SDL_Renderer* r, int x, int y, const std::string& s, uint32_t color, size_t cut_at)
{
    set_color(r, color, 255);
    std::vector<SDL_Rect>& batch = g_text_batch;
    batch.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        int cell_x = x + static_cast<int>(i) * CHAR_W;
        if (i == cut_at) {
            add_glyph(batch, cell_x, y, kCutSignRects);
        } else {
            draw_char(batch, cell_x, y, s[i]);
        }
    }
    if (batch.empty()) return;
    SDL_RenderFillRects(r, batch.data(), static_cast<int>(batch.size()));
}

std::string screen_text(const std::string& s)
{
    std::string shown;
    shown.reserve(s.size());
    for (size_t i = 0; i < s.size(); i += sequence_length(s, i)) {
        const auto c = static_cast<unsigned char>(s[i]);
        shown += c >= 0x20 && c < 0x7F ? s[i] : '?';
    }
    return shown;
}

void draw_column_text(SDL_Renderer* r, int x, int right, int y, const std::string& text, uint32_t color)
{
    const std::string s = screen_text(text);
    size_t cells = static_cast<size_t>((right - x) / CHAR_W);
    if (s.size() <= cells) {
        draw_text(r, x, y, s, color);
        return;
    }
    draw_text(r, x, y, s.substr(0, cells), color, cells - 1);
}

namespace {

// Draws a line of text from x up to the window's right edge, whole if it
// fits there. A longer line loses characters from the middle of its part
// [from, to), the cut sign standing in their place; the rest, which must
// leave the part a cell, stays whole.
void draw_line(SDL_Renderer* r, int x, int y, const std::string& s, size_t from, size_t to, uint32_t color)
{
    size_t cells = static_cast<size_t>((WIN_W - x) / CHAR_W);
    if (s.size() <= cells) {
        draw_text(r, x, y, s, color);
        return;
    }
    size_t kept = cells - 1 - (s.size() - (to - from));  // of the part, beside the cut sign
    size_t head = from + kept / 2;
    size_t tail = to - (kept - kept / 2);
    draw_text(r, x, y, s.substr(0, head) + ' ' + s.substr(tail), color, head);
}

std::string format_flags(uint16_t key_val, uint16_t spec_off)
{
    if (key_val && spec_off) return format_text("key=0x%X spec=0x%X", key_val, spec_off);
    if (key_val) return format_text("key=0x%X", key_val);
    if (spec_off) return format_text("spec=0x%X", spec_off);
    return "-";
}

// Returns the row drawn in the hover fill: the keyboard cursor's while it
// shows, else the one under the mouse.
int highlighted_row()
{
    return g_editor.cursor_row >= 0 ? g_editor.cursor_row : g_editor.hover_row;
}

uint32_t row_fill(int i)
{
    if (i == g_editor.selected_row) return 0x402030;
    if (i == highlighted_row()) return 0x2A3040;
    return i % 2 == 0 ? 0x14181F : 0x191D26;
}

// The keyboard cursor's marker: a triangle pointing at the row's text from
// the margin left of it (x 18 to 22), ten pixels high in the row's middle.
// Its amber, the column headers', stands out against every row fill, with a
// contrast ratio (as WCAG reckons it) of 11.8:1 on the even rows' fill,
// 11.2:1 on the odd rows', 8.8:1 on the hover fill that the cursor's row
// takes and 9.5:1 on a waiting row's.
constexpr SDL_Rect kCursorMarker[] = {{18, 2, 1, 10}, {19, 3, 1, 8}, {20, 4, 1, 6}, {21, 5, 1, 4}, {22, 6, 1, 2}};

void draw_cursor_marker(SDL_Renderer* r, const SDL_Rect& row)
{
    SDL_Rect marker[std::size(kCursorMarker)];
    for (size_t i = 0; i < std::size(kCursorMarker); ++i) {
        const SDL_Rect& part = kCursorMarker[i];
        marker[i] = {part.x, row.y + part.y, part.w, part.h};
    }
    set_color(r, CURSOR_MARKER_COLOR, 255);
    SDL_RenderFillRects(r, marker, static_cast<int>(std::size(marker)));
}

// The mark of a row whose key another row holds too: two rings side by
// side, like links of a chain, after the key's name in the cursor marker's
// amber. Its shape tells it from every glyph of the font, so that it reads
// without its colour.
constexpr uint8_t kSharedMarkBits[CHAR_H] = {0x00, 0x00, 0x66, 0x99, 0x99, 0x66, 0x00, 0x00};
constexpr GlyphRects kSharedMarkRects = cover_glyph(kSharedMarkBits);

constexpr size_t KEY_CELLS = (COL_FLAGS_X - COL_KEY_X) / CHAR_W;  // 22

// Draws the key's name in the key column and, when the key is shared, the
// mark one cell after it (in the column's last cell when the name fills
// the column).
void draw_key(SDL_Renderer* r, int y, const char* token, bool shared, uint32_t color)
{
    if (!shared) {
        draw_column_text(r, COL_KEY_X, COL_FLAGS_X, y, token, color);
        return;
    }
    const size_t name_cells = std::min(strlen(token), KEY_CELLS - 2);
    draw_column_text(r, COL_KEY_X, COL_KEY_X + CHAR_W * static_cast<int>(name_cells), y, token, color);
    std::vector<SDL_Rect>& batch = g_text_batch;
    batch.clear();
    add_glyph(batch, COL_KEY_X + CHAR_W * static_cast<int>(name_cells + 1), y, kSharedMarkRects);
    set_color(r, CURSOR_MARKER_COLOR, 255);
    SDL_RenderFillRects(r, batch.data(), static_cast<int>(batch.size()));
}

void draw_row(SDL_Renderer* r, int i, bool shared_key)
{
    const EditableRow& row = g_editor.rows[i];
    SDL_Rect box = row_rect(i);
    fill_rect(r, box, row_fill(i));
    if (i == g_editor.cursor_row) draw_cursor_marker(r, box);
    bool selected = i == g_editor.selected_row;
    uint32_t text = selected ? 0xFFFF66 : row.modified ? 0x88FF88 : 0xDDDDDD;
    int y = box.y + 3;
    draw_column_text(r, COL_ACTION_X, COL_KEY_X, y, row.action, text);
    if (selected) {
        // the prompt is longer than its column: it runs on where the
        // flags, not drawn while the row waits, would be
        draw_text(r, COL_KEY_X, y, "<press key... ESC=cancel>", text);
        return;
    }
    draw_key(r, y, hx_keymap_sdl_key_token(row.sdl_key), shared_key, text);
    draw_column_text(r, COL_FLAGS_X, TEXT_RIGHT, y, format_flags(row.key_val, row.spec_off), 0x8899AA);
}

constexpr int TRACK_H = BTN_Y - LIST_Y;

}  // namespace

// Returns the thumb's rectangle for a list of `rows` rows, more than the
// view holds, whose first row in view is `first_row`. The thumb spans the
// share of the list in view, and its ends meet the track's ends at the
// first and the last scroll position. Where that share is less than
// MIN_THUMB_H pixels, a thumb of that height moves over the rest of the
// track instead. The products are 64-bit: the track's height times the row
// count passes INT_MAX from some 4.4 million rows on.
SDL_Rect thumb_rect(int rows, int first_row)
{
    if (int64_t{TRACK_H} * LIST_ROWS / rows >= MIN_THUMB_H) {
        int top = static_cast<int>(int64_t{TRACK_H} * first_row / rows);
        int bottom = static_cast<int>(int64_t{TRACK_H} * (first_row + LIST_ROWS) / rows);
        return {SCROLLBAR_X, LIST_Y + top, SCROLLBAR_W, bottom - top};
    }
    int top = static_cast<int>(int64_t{TRACK_H - MIN_THUMB_H} * first_row / (rows - LIST_ROWS));
    return {SCROLLBAR_X, LIST_Y + top, SCROLLBAR_W, MIN_THUMB_H};
}

namespace {

// The track is drawn in the odd rows' fill and the thumb in the buttons'
// outline colour.
void draw_scrollbar(SDL_Renderer* r)
{
    if (row_count() <= LIST_ROWS) return;
    fill_rect(r, {SCROLLBAR_X, LIST_Y, SCROLLBAR_W, TRACK_H}, 0x191D26);
    fill_rect(r, thumb_rect(row_count(), g_editor.scroll_row), 0x6088C0);
}

void draw_button(SDL_Renderer* r, const Button& b, int mx, int my)
{
    SDL_Rect box{b.x, BTN_Y, b.w, BTN_H};
    fill_rect(r, box, in_rect(mx, my, b.x, BTN_Y, b.w, BTN_H) ? 0x4878B0 : 0x304878);
    set_color(r, 0x6088C0, 255);
    SDL_RenderDrawRect(r, &box);
    int label_w = CHAR_W * static_cast<int>(strlen(b.label));
    draw_text(r, b.x + (b.w - label_w) / 2, BTN_Y + 12, b.label, 0xFFFFFF);
}

}  // namespace

void render(SDL_Renderer* r, int mx, int my)
{
    set_color(r, 0x141820, 255);
    SDL_RenderClear(r);
    draw_text(r, 16, 14, "Halcyra - Keymap Editor", 0xFFFFFF);
    // a long path gives way in its middle, so that the end of the line
    // stays in sight
    const std::string path = screen_text(g_editor.cfg_path);
    std::string file_line =
        "File: " + path + format_text("%s   (%zu entries)", g_editor.dirty ? "   *UNSAVED*" : "", g_editor.rows.size());
    draw_line(r, 16, 30, file_line, 6, 6 + path.size(), g_editor.dirty ? 0xFFCC44 : 0xAAAACC);
    draw_text(r, 16, 46, "Click row -> press key. ESC cancels. Ctrl+S save, Ctrl+Q quit.", 0x99AABB);
    draw_text(r, COL_ACTION_X, 56, "ACTION", 0xFFCC44);
    draw_text(r, COL_KEY_X, 56, "KEY", 0xFFCC44);
    draw_text(r, COL_FLAGS_X, 56, "FLAGS", 0xFFCC44);
    const std::vector<int> sharing = shared_key_counts(g_editor.rows);
    for (int i = g_editor.scroll_row; i < view_end(); ++i) draw_row(r, i, sharing[i] > 0);
    draw_scrollbar(r);
    for (const Button& b : g_buttons) draw_button(r, b, mx, my);
    fill_rect(r, {0, 604, WIN_W, 16}, 0x202632);
    const std::string status = screen_text(g_editor.status_msg);
    draw_line(r, 16, 608, status, 0, status.size(), 0xCCCCAA);
    SDL_RenderPresent(r);
}

// ---- input ----

namespace {

void cancel_bind()
{
    g_editor.selected_row = -1;
    g_editor.status_msg = "Bind cancelled.";
}

// Returns the status text of a bind of row i to `token`: "Bound '%s' ->
// %s." and, when other rows hold the key too, the first of them and how
// many more. Where that is too long for the status bar, the two names give
// way in their middles.
std::string bound_text(int i, const char* token)
{
    const std::string& action = g_editor.rows[i].action;
    std::string bound = format_text("Bound '%s' -> %s.", action.c_str(), token);
    std::vector<int> sharing;
    for (int j = 0; j < row_count(); ++j) {
        if (j != i && g_editor.rows[j].sdl_key == g_editor.rows[i].sdl_key) sharing.push_back(j);
    }
    if (sharing.empty()) return bound;
    const std::string more = sharing.size() > 1 ? format_text(" and %zu more", sharing.size() - 1) : "";
    const std::string& other = g_editor.rows[sharing[0]].action;
    const std::string shared = format_text(" Shared with '%s'%s.", other.c_str(), more.c_str());
    std::string a = screen_text(action);
    std::string b = screen_text(other);
    if (screen_text(bound + shared).size() <= STATUS_CELLS) return bound + shared;
    const size_t room = status_room(screen_text(bound + shared).size() - a.size() - b.size());
    a = shorten(a, std::max<size_t>({9, room / 2, room > b.size() ? room - b.size() : 0}));
    b = shorten(b, std::max<size_t>(9, room > a.size() ? room - a.size() : 0));
    return format_text("Bound '%s' -> %s. Shared with '%s'%s.", a.c_str(), token, b.c_str(), more.c_str());
}

// Modifiers do not matter here: Ctrl, Alt and Shift are keys like any other.
void bind_selected_row(SDL_Keycode k)
{
    if (k == SDLK_ESCAPE) {
        cancel_bind();
        return;
    }
    const char* token = hx_keymap_sdl_key_token(k);
    if (strcmp(token, "?") == 0) {
        g_editor.status_msg = format_text("Key not representable in cfg (SDLK=%d). Press another.", k);
        return;
    }
    std::vector<EditableRow> before = g_editor.rows;
    EditableRow& row = g_editor.rows[g_editor.selected_row];
    const SDL_Keycode old_key = row.sdl_key;
    row.sdl_key = k;
    row.modified = true;
    g_editor.dirty = true;
    g_editor.status_msg = bound_text(g_editor.selected_row, token);
    record_step(std::move(before),
                format_text("Undone: '%s' is back on %s.", row.action.c_str(), hx_keymap_sdl_key_token(old_key)),
                "Redone: " + g_editor.status_msg);
    g_editor.selected_row = -1;
}

void start_waiting(int i)
{
    g_editor.selected_row = i;
    g_editor.status_msg = format_text("Press key to bind to '%s' (ESC = cancel).", g_editor.rows[i].action.c_str());
}

// Returns the row the keyboard cursor shows up on: the one the mouse
// hovers, when that is still in view, else the first row in view.
int cursor_start_row()
{
    bool hover_in_view = g_editor.hover_row >= g_editor.scroll_row && g_editor.hover_row < view_end();
    return hover_in_view ? g_editor.hover_row : g_editor.scroll_row;
}

// Puts the cursor on row i, or the nearest row there is, and scrolls it
// into view.
void show_cursor(int i)
{
    g_editor.cursor_row = std::clamp(i, 0, row_count() - 1);
    scroll_into_view(g_editor.cursor_row);
}

// The keyboard's way through the list. The paging keys move the view as
// they always did, and the cursor with it. The first of Up, Down, Return,
// the keypad's Enter and Space only shows the cursor, so that nothing
// starts on a row the user has not seen marked; once it shows, Up and Down
// move it and the other three start waiting on its row as a click does.
void handle_list_key(SDL_Keycode k)
{
    if (g_editor.rows.empty()) return;
    bool shown = g_editor.cursor_row >= 0;
    int cursor = shown ? g_editor.cursor_row : cursor_start_row();
    switch (k) {
    case SDLK_PAGEUP:
        scroll_to(g_editor.scroll_row - LIST_ROWS);
        show_cursor(cursor - LIST_ROWS);
        return;
    case SDLK_PAGEDOWN:
        scroll_to(g_editor.scroll_row + LIST_ROWS);
        show_cursor(cursor + LIST_ROWS);
        return;
    case SDLK_HOME: show_cursor(0); return;
    case SDLK_END: show_cursor(row_count() - 1); return;
    case SDLK_UP: show_cursor(shown ? cursor - 1 : cursor); return;
    case SDLK_DOWN: show_cursor(shown ? cursor + 1 : cursor); return;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
    case SDLK_SPACE:
        show_cursor(cursor);
        if (shown) start_waiting(cursor);
        return;
    }
}

}  // namespace

namespace {

void handle_ctrl_key(SDL_Keycode k, bool shift)
{
    switch (k) {
    case SDLK_s: save_edits(); return;
    case SDLK_q: action_quit(); return;
    case SDLK_r: action_reload(); return;
    case SDLK_d: action_reset(); return;
    case SDLK_z: shift ? action_redo() : action_undo(); return;
    case SDLK_y: action_redo(); return;
    }
}

}  // namespace

void handle_key(const SDL_KeyboardEvent& key)
{
    SDL_Keycode k = key.keysym.sym;
    if (g_editor.selected_row >= 0) {
        bind_selected_row(k);
        return;
    }
    if (key.keysym.mod & KMOD_CTRL) {
        handle_ctrl_key(k, (key.keysym.mod & KMOD_SHIFT) != 0);
        return;
    }
    // the list's keys act only while idle, since a waiting row binds them
    handle_list_key(k);
}

namespace {

// Returns whether the key moves through the list while it is held: Up,
// Down, PageUp and PageDown do, while no row waits and Ctrl is not held.
bool follows_repeats(const SDL_KeyboardEvent& key)
{
    if (g_editor.selected_row >= 0 || (key.keysym.mod & KMOD_CTRL)) return false;
    switch (key.keysym.sym) {
    case SDLK_UP:
    case SDLK_DOWN:
    case SDLK_PAGEUP:
    case SDLK_PAGEDOWN: return true;
    }
    return false;
}

// A held key's repeats go where its first press went only for the keys
// that move through the list, as in any list; every other key counts once
// however long it is held, so a waiting row takes only the first press.
// A key that starts or ends a wait is not followed either: a row bound to
// Down does not send the cursor on while Down is still held.
void handle_key_down(const SDL_KeyboardEvent& key)
{
    if (key.repeat == 0) {
        g_editor.repeating_key = follows_repeats(key) ? key.keysym.sym : SDLK_UNKNOWN;
        handle_key(key);
        return;
    }
    if (key.keysym.sym == g_editor.repeating_key && follows_repeats(key)) handle_key(key);
}

}  // namespace

void handle_mouse_click(int mx, int my)
{
    const int button = button_at(mx, my);
    if (button >= 0) {
        g_buttons[button].action();
        return;
    }
    int i = row_at(mx, my);
    if (i >= 0) {
        start_waiting(i);
        return;
    }
    if (g_editor.selected_row >= 0) cancel_bind();
}

namespace {

// Scrolling leaves a waiting row waiting, in view or not.
void handle_mouse_wheel(const SDL_MouseWheelEvent& wheel)
{
    int notches_up = wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -wheel.y : wheel.y;
    scroll_to(g_editor.scroll_row - notches_up * WHEEL_ROWS);
}

}  // namespace

void handle_event(const SDL_Event& e)
{
    // what a moving mouse changes on the screen, run_frame finds out
    if (e.type != SDL_MOUSEMOTION) g_editor.frame_stale = true;
    switch (e.type) {
    // The window's close button asks as Quit does. SDL_QUIT comes only from
    // SIGINT and SIGTERM (and the system's like requests), which end the
    // editor at once: open_window tells SDL not to turn closing the window
    // into SDL_QUIT.
    case SDL_QUIT: g_editor.running = false; return;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) action_quit();
        return;
    // Of several files dropped at once, the first is opened: the editor
    // shows one keymap.
    case SDL_DROPBEGIN: g_editor.drop_taken = false; return;
    case SDL_DROPFILE: {
        const std::string path = e.drop.file;
        SDL_free(e.drop.file);
        if (g_editor.drop_taken) return;
        g_editor.drop_taken = true;
        open_file(path);
        return;
    }
    case SDL_KEYDOWN: handle_key_down(e.key); return;
    case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT) handle_mouse_click(e.button.x, e.button.y);
        return;
    case SDL_MOUSEWHEEL: handle_mouse_wheel(e.wheel); return;
    case SDL_MOUSEMOTION:
        // the mouse takes over from the keyboard cursor once it is
        // moved over the rows
        if (g_editor.cursor_row >= 0 && row_at(e.motion.x, e.motion.y) >= 0) {
            g_editor.cursor_row = -1;
            g_editor.frame_stale = true;
        }
        return;
    }
}

// ---- the program ----

bool read_command_line(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // a path alone, as a file manager's "Open with" gives it
        if (arg[0] != '-' && arg[0] != '\0') {
            g_editor.cfg_path = arg;
            continue;
        }
        if (strncmp(arg, "--keymap=", 9) == 0) {
            // an empty path means the default, for saving as for loading
            g_editor.cfg_path = arg[9] != '\0' ? arg + 9 : "halcyra_keymap.cfg";
            continue;
        }
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            printf("Usage: %s [--keymap=path]\n", argv[0]);
            printf("Default keymap path: halcyra_keymap.cfg\n");
            printf("A path given alone is the keymap too.\n");
            return false;
        }
    }
    return true;
}

namespace {

// Returns whether SDL, finding no display, settled on a video driver that
// shows nothing. The editor would then run unseen and never end, so that
// counts as no video at all, unless the user chose the driver.
bool found_no_display()
{
    const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    if (asked != nullptr && asked[0] != '\0') return false;
    const char* driver = SDL_GetCurrentVideoDriver();
    return driver != nullptr && (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0);
}

}  // namespace

void run_frame(SDL_Renderer* renderer)
{
    // Nothing on the screen changes by itself, so the editor sleeps until
    // an event comes, unless the frame shown is not the state's yet.
    SDL_Event e;
    if (!g_editor.frame_stale && SDL_WaitEvent(&e)) handle_event(e);
    while (SDL_PollEvent(&e)) handle_event(e);
    // The mouse is read after the events, which may have scrolled the
    // list, so that the hover is the row under the mouse in the frame
    // drawn now.
    int mx = 0;
    int my = 0;
    SDL_GetMouseState(&mx, &my);
    const int hover_row = row_at(mx, my);
    const int hover_button = button_at(mx, my);
    if (hover_row != g_editor.hover_row || hover_button != g_editor.hover_button) g_editor.frame_stale = true;
    g_editor.hover_row = hover_row;
    g_editor.hover_button = hover_button;
    if (!g_editor.frame_stale) return;
    g_editor.frame_stale = false;
    render(renderer, mx, my);
}

namespace {

// Starts SDL and opens the window and its renderer. On failure says which
// step failed and returns false.
bool open_window(SDL_Window** window, SDL_Renderer** renderer)
{
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return false;
    }
    // so that SDL_QUIT comes only from signals, see handle_event
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    if (found_no_display()) {
        fprintf(stderr, "SDL_Init failed: %s\n", "no display found (no X11 or Wayland server could be reached)");
        return false;
    }
    // the em dash as UTF-8 bytes, whatever the compiler's execution character set
    *window = SDL_CreateWindow("Halcyra \xE2\x80\x94"
                               " Keymap Editor",
                               SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, WIN_W, WIN_H, SDL_WINDOW_SHOWN);
    if (*window == nullptr) {
        fprintf(stderr, "CreateWindow failed: %s\n", SDL_GetError());
        return false;
    }
    *renderer = SDL_CreateRenderer(*window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (*renderer == nullptr) {
        fprintf(stderr, "CreateRenderer failed: %s\n", SDL_GetError());
        return false;
    }
    return true;
}

}  // namespace

int editor_main(int argc, char** argv)
{
    if (!read_command_line(argc, argv)) return 0;

    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    if (!open_window(&window, &renderer)) return 1;
    open_rows();

    while (g_editor.running) run_frame(renderer);

    if (g_editor.dirty) fprintf(stderr, "[keymap_editor] Quit with unsaved changes.\n");
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
