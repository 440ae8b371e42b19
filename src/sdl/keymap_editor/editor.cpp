// halcyra_keymap_editor: shows the keymap as a list of rows, rebinds a row's
// key when the user clicks it and presses a key, and writes the config file
// back on request.
//
// The file reads from top to bottom: state, commands, drawing, input, and
// main with its frame loop. Everything but main is file-local.

#include "font_8x8.h"
#include "glyph_cover.h"
#include "hx_keymap.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// ---- state ----

constexpr int WIN_W = 820;
constexpr int WIN_H = 620;
constexpr int CHAR_W = 8;
constexpr int CHAR_H = 8;
constexpr int ROW_H = 14;
constexpr int LIST_X = 16;
constexpr int LIST_Y = 70;
constexpr int LIST_W = 788;
constexpr int COL_ACTION_X = 24;
constexpr int COL_KEY_X = 156;
constexpr int COL_FLAGS_X = 336;
constexpr int BTN_H = 32;
constexpr int BTN_Y = 560;

// The list scrolls by whole rows inside the band between the column headers
// and the buttons, so a row is either wholly in view or not drawn at all.
constexpr int LIST_ROWS = (BTN_Y - LIST_Y) / ROW_H;  // 35
constexpr int WHEEL_ROWS = 3;                        // rows per wheel notch
constexpr int SCROLLBAR_X = 806;                     // in the margin right of the rows
constexpr int SCROLLBAR_W = 12;
constexpr int MIN_THUMB_H = 4;  // the least thumb that can still be seen and hit

// No text runs into the scrollbar's margin: the flags column, the file line
// and the status bar end here, the file line and the status bar thus
// keeping the 16-pixel margin of their left end on the right.
constexpr int TEXT_RIGHT = LIST_X + LIST_W;  // 804

// printf-style texts are cut to fit these buffers, the terminating NUL
// included
constexpr size_t TEXT_BUF = 256;    // command outcomes and the file line
constexpr size_t PROMPT_BUF = 128;  // texts of the rebinding flow
constexpr size_t FLAGS_BUF = 64;    // the flags column

struct EditableRow {
    std::string action;  // a copy: the store's names die with its next load
    SDL_Keycode sdl_key;
    uint16_t key_val;
    uint16_t spec_off;
    bool modified;
};

struct Button {
    int x;
    int w;
    const char* label;
    void (*action)();
};

std::vector<EditableRow> g_rows;
int g_hover_row = -1;
int g_selected_row = -1;  // the row waiting for a key, -1 while idle
std::string g_status_msg = "Click a row to rebind its key.";
bool g_dirty = false;
const char* g_cfg_path = "halcyra_keymap.cfg";
bool g_running = true;
int g_scroll_row = 0;   // the first row in view; only scroll_to changes it
int g_cursor_row = -1;  // the keyboard cursor's row, -1 while it is hidden
// The file's last load dropped something of it (lines skipped, read in part,
// defaults in its place), so the first Save keeps the old file as NAME.bak.
bool g_backup_due = false;
// A Save found the file changed on disk since it was loaded or saved and
// wrote nothing; the next Save writes, keeping the changed file as NAME.bak.
bool g_overwrite_armed = false;

bool in_rect(int mx, int my, int x, int y, int w, int h)
{
    return x <= mx && mx < x + w && y <= my && my < y + h;
}

// Lets the compiler check format_cut's format against its arguments.
// (MinGW: the printf its headers chose, Microsoft's or its own C99 one)
#if defined(__MINGW_PRINTF_FORMAT)
#define EDITOR_PRINTF_LIKE __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
#define EDITOR_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define EDITOR_PRINTF_LIKE
#endif

// Returns the printf-style result cut to SIZE - 1 characters, as a buffer of
// SIZE bytes holds it.
template <size_t SIZE>
EDITOR_PRINTF_LIKE std::string format_cut(const char* fmt, ...)
{
    char buf[SIZE];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, SIZE, fmt, args);
    va_end(args);
    return buf;
}

int row_count()
{
    return static_cast<int>(g_rows.size());
}

// Returns the scroll position that puts the last row at the bottom of the
// view, or 0 when every row fits.
int last_scroll_row()
{
    return std::max(0, row_count() - LIST_ROWS);
}

void scroll_to(int first_row)
{
    g_scroll_row = std::clamp(first_row, 0, last_scroll_row());
}

// Returns one past the last row in view.
int view_end()
{
    return std::min(row_count(), g_scroll_row + LIST_ROWS);
}

// Returns row i's rectangle at the current scroll position; drawing and hit
// tests both place rows with it.
SDL_Rect row_rect(int i)
{
    return {LIST_X, LIST_Y + (i - g_scroll_row) * ROW_H, LIST_W, ROW_H};
}

// Returns the row in view under (mx, my), or -1.
int row_at(int mx, int my)
{
    for (int i = g_scroll_row; i < view_end(); ++i) {
        SDL_Rect r = row_rect(i);
        if (in_rect(mx, my, r.x, r.y, r.w, r.h)) return i;
    }
    return -1;
}

// Scrolls no further than it takes to bring row i into view.
void scroll_into_view(int i)
{
    if (i < g_scroll_row) scroll_to(i);
    if (i >= g_scroll_row + LIST_ROWS) scroll_to(i - LIST_ROWS + 1);
}

// ---- commands ----

void pull_from_keymap()
{
    g_rows.clear();
    size_t count = 0;
    const KeyMapEntry* entries = hx_keymap_entries(&count);
    g_rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const KeyMapEntry& e = entries[i];
        g_rows.push_back({e.action ? e.action : "?", e.sdl_key, e.key_val, e.spec_off, false});
    }
    g_dirty = false;
    g_selected_row = -1;
    g_cursor_row = -1;  // it pointed into the rows just replaced
    // the view stays where it was as far as the new list reaches
    scroll_to(g_scroll_row);
}

// What the status bar says after a load that was not clean, so that the
// user sees that the rows are not all of the file before saving over it;
// "" for a clean load.
std::string unclean_load_text(const HXKeymapLoadReport& r)
{
    if (r.file == HX_KEYMAP_FILE_UNREADABLE) {
        return "Cannot read the file; showing the defaults. Save keeps the old file as .bak.";
    }
    if (r.file == HX_KEYMAP_FILE_PARTIAL) {
        return format_cut<TEXT_BUF>("File read only in part (%zu entries, %zu lines skipped). Save keeps it as .bak.",
                                    r.loaded, r.skipped);
    }
    if (r.file == HX_KEYMAP_FILE_READ && r.defaults_used) {
        return format_cut<TEXT_BUF>(
            "No entries in the file (%zu lines skipped); showing the defaults. Save keeps it as .bak.", r.skipped);
    }
    if (r.skipped > 0) {
        return format_cut<TEXT_BUF>("Skipped %zu unreadable lines (see stderr). Save keeps the old file as .bak.",
                                    r.skipped);
    }
    return "";
}

// Loads the config file into the rows; after a load that was not clean,
// says so in the status bar and arms the backup. Returns whether the load
// was clean.
bool load_rows()
{
    hx_keymap_load(g_cfg_path);
    pull_from_keymap();
    const std::string unclean = unclean_load_text(hx_keymap_load_report());
    g_backup_due = !unclean.empty();
    g_overwrite_armed = false;
    if (g_backup_due) g_status_msg = unclean;
    return !g_backup_due;
}

void action_save()
{
    std::vector<KeyMapEntry> entries;
    entries.reserve(g_rows.size());
    for (const EditableRow& row : g_rows) {
        entries.push_back({row.action.c_str(), row.sdl_key, row.key_val, row.spec_off});
    }
    // Another program may have written the file since: the first Save only
    // says so, so that nothing of theirs is lost unseen.
    bool changed = false;
    hx_keymap_file_changed(g_cfg_path, &changed);
    if (changed && !g_overwrite_armed) {
        g_overwrite_armed = true;
        g_status_msg = "The file changed on disk since it was loaded. Save again to overwrite it, kept as .bak.";
        return;
    }
    const std::string backup = std::string(g_cfg_path) + ".bak";
    const bool backup_due = g_backup_due || changed;
    if (backup_due && !hx_keymap_backup_loaded(g_cfg_path, backup.c_str())) {
        g_status_msg = "SAVE FAILED - cannot keep the old file as .bak, check stderr.";
        return;
    }
    if (!hx_keymap_save(g_cfg_path, entries.empty() ? nullptr : entries.data(), entries.size())) {
        g_status_msg = "SAVE FAILED - check stderr.";
        return;
    }
    for (EditableRow& row : g_rows) row.modified = false;
    g_dirty = false;
    // from here on the file holds the editor's own output
    g_overwrite_armed = false;
    if (backup_due) {
        g_backup_due = false;
        g_status_msg = format_cut<TEXT_BUF>("Saved %zu entries to %s; the old file is kept as %s", entries.size(),
                                            g_cfg_path, backup.c_str());
        return;
    }
    g_status_msg = format_cut<TEXT_BUF>("Saved %zu entries to %s", entries.size(), g_cfg_path);
}

void action_reload()
{
    if (!load_rows()) return;
    g_status_msg = format_cut<TEXT_BUF>("Reloaded from %s (%zu entries).", g_cfg_path, g_rows.size());
}

void action_reset()
{
    hx_keymap_load_defaults();
    pull_from_keymap();
    for (EditableRow& row : g_rows) row.modified = true;
    g_dirty = true;
    g_status_msg = "Reset to built-in defaults (UNSAVED).";
}

void action_quit()
{
    g_running = false;
}

// in hit-test and drawing order
constexpr int N_BUTTONS = 4;
constexpr Button g_buttons[N_BUTTONS] = {
    {16, 160, "[S] Save", action_save},
    {186, 120, "Reload", action_reload},
    {316, 180, "Reset Defaults", action_reset},
    {714, 90, "[Q] Quit", action_quit},
};

// ---- drawing ----
//
// Text uses the 8x8 glyphs of kFont8x8 and no textures. One 1x1 fill per lit
// pixel would cost some 18,000 fills a frame, so each glyph is drawn as the
// fewest rectangles that light exactly its lit pixels (kGlyphCover, worked
// out by scripts/gen_glyph_cover.py). Rectangles of one glyph may overlap,
// which changes nothing since a string is one opaque colour; 'A' (31 lit
// pixels) takes 6. A string collects the rectangles of all its glyphs, moved
// to their cells, and fills them with one SDL_RenderFillRects call. So every
// frame is pixel for pixel what per-pixel fills draw, and it is still drawn
// from scratch each time.
//
// A text too long for its place is cut to the cells it has, and the cut
// sign, an ellipsis in one cell, stands where characters were left out. A
// column's text loses its end; the file line and the status bar lose the
// middle of their variable part, keeping what the line says at both ends.
// Only the characters shown are drawn, so a cut text costs no more than a
// short one.

constexpr int GLYPH_COUNT = 95;  // ' ' to '~'
static_assert(sizeof kFont8x8 / CHAR_H == GLYPH_COUNT && std::size(kGlyphCoverStart) == GLYPH_COUNT + 1);

constexpr int most_glyph_rects()
{
    int most = 0;
    for (int c = 0; c < GLYPH_COUNT; ++c) most = std::max(most, kGlyphCoverStart[c + 1] - kGlyphCoverStart[c]);
    return most;
}

constexpr int MAX_GLYPH_RECTS = most_glyph_rects();  // 11, for '&'

struct GlyphRects {
    SDL_Rect rects[MAX_GLYPH_RECTS];
    int count;
};

constexpr std::array<GlyphRects, GLYPH_COUNT> glyph_rects_of_font()
{
    std::array<GlyphRects, GLYPH_COUNT> font{};
    for (int c = 0; c < GLYPH_COUNT; ++c) {
        for (int i = kGlyphCoverStart[c]; i < kGlyphCoverStart[c + 1]; ++i) {
            const GlyphRect& part = kGlyphCover[i];
            font[c].rects[font[c].count++] = SDL_Rect{part.x, part.y, part.w, part.h};
        }
    }
    return font;
}

constexpr std::array<GlyphRects, GLYPH_COUNT> kGlyphRects = glyph_rects_of_font();

// three dots on the baseline, one pixel wide each, unlike any glyph of the
// font, so that a cut text never reads as a whole one: rows 5 and 6 are
// ".#.#.#..", one rectangle a dot
constexpr GlyphRects kCutSignRects = {{{1, 5, 1, 2}, {3, 5, 1, 2}, {5, 5, 1, 2}}, 3};

constexpr size_t NO_CUT = std::string::npos;

void set_color(SDL_Renderer* r, uint32_t rgb, uint8_t a)
{
    SDL_SetRenderDrawColor(r, (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, a);
}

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

// Draws s, one cell per byte; cell cut_at shows the cut sign instead.
void draw_text(SDL_Renderer* r, int x, int y, const std::string& s, uint32_t color, size_t cut_at = NO_CUT)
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

// Draws a column's text in the cells between x and `right`: a longer text
// shows what fits before a last cell that holds the cut sign.
void draw_column_text(SDL_Renderer* r, int x, int right, int y, const std::string& s, uint32_t color)
{
    size_t cells = static_cast<size_t>((right - x) / CHAR_W);
    if (s.size() <= cells) {
        draw_text(r, x, y, s, color);
        return;
    }
    draw_text(r, x, y, s.substr(0, cells), color, cells - 1);
}

// Draws a line of text from x up to TEXT_RIGHT. A longer line loses
// characters from the middle of its part [from, to), the cut sign standing
// in their place; the rest, which must leave the part a cell, stays whole.
void draw_line(SDL_Renderer* r, int x, int y, const std::string& s, size_t from, size_t to, uint32_t color)
{
    size_t cells = static_cast<size_t>((TEXT_RIGHT - x) / CHAR_W);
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
    if (key_val && spec_off) return format_cut<FLAGS_BUF>("key=0x%X spec=0x%X", key_val, spec_off);
    if (key_val) return format_cut<FLAGS_BUF>("key=0x%X", key_val);
    if (spec_off) return format_cut<FLAGS_BUF>("spec=0x%X", spec_off);
    return "-";
}

// Returns the row drawn in the hover fill: the keyboard cursor's while it
// shows, else the one under the mouse.
int highlighted_row()
{
    return g_cursor_row >= 0 ? g_cursor_row : g_hover_row;
}

uint32_t row_fill(int i)
{
    if (i == g_selected_row) return 0x402030;
    if (i == highlighted_row()) return 0x2A3040;
    return i % 2 == 0 ? 0x14181F : 0x191D26;
}

void draw_row(SDL_Renderer* r, int i)
{
    const EditableRow& row = g_rows[i];
    SDL_Rect box = row_rect(i);
    fill_rect(r, box, row_fill(i));
    bool selected = i == g_selected_row;
    uint32_t text = selected ? 0xFFFF66 : row.modified ? 0x88FF88 : 0xDDDDDD;
    int y = box.y + 3;
    draw_column_text(r, COL_ACTION_X, COL_KEY_X, y, row.action, text);
    if (selected) {
        // the prompt is longer than its column: it runs on where the
        // flags, not drawn while the row waits, would be
        draw_text(r, COL_KEY_X, y, "<press key... ESC=cancel>", text);
        return;
    }
    draw_column_text(r, COL_KEY_X, COL_FLAGS_X, y, hx_keymap_sdl_key_token(row.sdl_key), text);
    draw_column_text(r, COL_FLAGS_X, TEXT_RIGHT, y, format_flags(row.key_val, row.spec_off), 0x8899AA);
}

constexpr int TRACK_H = BTN_Y - LIST_Y;

// Returns the thumb's rectangle. The thumb spans the share of the list in
// view, and its ends meet the track's ends at the first and the last scroll
// position. Where that share is less than MIN_THUMB_H pixels, a thumb of
// that height moves over the rest of the track instead. The products are
// 64-bit: the track's height times the row count passes INT_MAX from some
// 4.4 million rows on.
SDL_Rect thumb_rect()
{
    int64_t rows = row_count();
    if (int64_t{TRACK_H} * LIST_ROWS / rows >= MIN_THUMB_H) {
        int top = static_cast<int>(int64_t{TRACK_H} * g_scroll_row / rows);
        int bottom = static_cast<int>(int64_t{TRACK_H} * (g_scroll_row + LIST_ROWS) / rows);
        return {SCROLLBAR_X, LIST_Y + top, SCROLLBAR_W, bottom - top};
    }
    int top = static_cast<int>(int64_t{TRACK_H - MIN_THUMB_H} * g_scroll_row / last_scroll_row());
    return {SCROLLBAR_X, LIST_Y + top, SCROLLBAR_W, MIN_THUMB_H};
}

// The track is drawn in the odd rows' fill and the thumb in the buttons'
// outline colour.
void draw_scrollbar(SDL_Renderer* r)
{
    if (row_count() <= LIST_ROWS) return;
    fill_rect(r, {SCROLLBAR_X, LIST_Y, SCROLLBAR_W, TRACK_H}, 0x191D26);
    fill_rect(r, thumb_rect(), 0x6088C0);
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

void render(SDL_Renderer* r, int mx, int my)
{
    set_color(r, 0x141820, 255);
    SDL_RenderClear(r);
    draw_text(r, 16, 14, "Halcyra - Keymap Editor", 0xFFFFFF);
    // a long path gives way in its middle, so that the end of the line
    // stays in sight
    std::string file_line = std::string("File: ") + g_cfg_path +
                            format_cut<TEXT_BUF>("%s   (%zu entries)", g_dirty ? "   *UNSAVED*" : "", g_rows.size());
    draw_line(r, 16, 30, file_line, 6, 6 + strlen(g_cfg_path), g_dirty ? 0xFFCC44 : 0xAAAACC);
    draw_text(r, 16, 46, "Click row -> press key. ESC cancels. Ctrl+S save, Ctrl+Q quit.", 0x99AABB);
    draw_text(r, COL_ACTION_X, 56, "ACTION", 0xFFCC44);
    draw_text(r, COL_KEY_X, 56, "KEY", 0xFFCC44);
    draw_text(r, COL_FLAGS_X, 56, "FLAGS", 0xFFCC44);
    for (int i = g_scroll_row; i < view_end(); ++i) draw_row(r, i);
    draw_scrollbar(r);
    for (const Button& b : g_buttons) draw_button(r, b, mx, my);
    fill_rect(r, {0, 604, WIN_W, 16}, 0x202632);
    draw_line(r, 16, 608, g_status_msg, 0, g_status_msg.size(), 0xCCCCAA);
    SDL_RenderPresent(r);
}

// ---- input ----

void cancel_bind()
{
    g_selected_row = -1;
    g_status_msg = "Bind cancelled.";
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
        g_status_msg = format_cut<PROMPT_BUF>("Key not representable in cfg (SDLK=%d). Press another.", k);
        return;
    }
    EditableRow& row = g_rows[g_selected_row];
    row.sdl_key = k;
    row.modified = true;
    g_dirty = true;
    g_status_msg = format_cut<PROMPT_BUF>("Bound '%s' -> %s.", row.action.c_str(), token);
    g_selected_row = -1;
}

void start_waiting(int i)
{
    g_selected_row = i;
    g_status_msg = format_cut<PROMPT_BUF>("Press key to bind to '%s' (ESC = cancel).", g_rows[i].action.c_str());
}

// Returns the row the keyboard cursor shows up on: the one the mouse
// hovers, when that is still in view, else the first row in view.
int cursor_start_row()
{
    bool hover_in_view = g_hover_row >= g_scroll_row && g_hover_row < view_end();
    return hover_in_view ? g_hover_row : g_scroll_row;
}

// Puts the cursor on row i, or the nearest row there is, and scrolls it
// into view.
void show_cursor(int i)
{
    g_cursor_row = std::clamp(i, 0, row_count() - 1);
    scroll_into_view(g_cursor_row);
}

// The keyboard's way through the list. The paging keys move the view as
// they always did, and the cursor with it. The first of Up, Down, Return,
// the keypad's Enter and Space only shows the cursor, so that nothing
// starts on a row the user has not seen marked; once it shows, Up and Down
// move it and the other three start waiting on its row as a click does.
void handle_list_key(SDL_Keycode k)
{
    if (g_rows.empty()) return;
    bool shown = g_cursor_row >= 0;
    int cursor = shown ? g_cursor_row : cursor_start_row();
    switch (k) {
    case SDLK_PAGEUP:
        scroll_to(g_scroll_row - LIST_ROWS);
        show_cursor(cursor - LIST_ROWS);
        return;
    case SDLK_PAGEDOWN:
        scroll_to(g_scroll_row + LIST_ROWS);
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

void handle_key(const SDL_KeyboardEvent& key)
{
    SDL_Keycode k = key.keysym.sym;
    if (g_selected_row >= 0) {
        bind_selected_row(k);
        return;
    }
    if (key.keysym.mod & KMOD_CTRL) {
        if (k == SDLK_s) action_save();
        if (k == SDLK_q) action_quit();
        return;
    }
    // the list's keys act only while idle, since a waiting row binds them
    handle_list_key(k);
}

void handle_mouse_click(int mx, int my)
{
    for (const Button& b : g_buttons) {
        if (in_rect(mx, my, b.x, BTN_Y, b.w, BTN_H)) {
            b.action();
            return;
        }
    }
    int i = row_at(mx, my);
    if (i >= 0) {
        start_waiting(i);
        return;
    }
    if (g_selected_row >= 0) cancel_bind();
}

// Scrolling leaves a waiting row waiting, in view or not.
void handle_mouse_wheel(const SDL_MouseWheelEvent& wheel)
{
    int notches_up = wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -wheel.y : wheel.y;
    scroll_to(g_scroll_row - notches_up * WHEEL_ROWS);
}

void handle_event(const SDL_Event& e)
{
    switch (e.type) {
    case SDL_QUIT: g_running = false; return;
    case SDL_KEYDOWN:
        if (e.key.repeat == 0) handle_key(e.key);
        return;
    case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT) handle_mouse_click(e.button.x, e.button.y);
        return;
    case SDL_MOUSEWHEEL: handle_mouse_wheel(e.wheel); return;
    case SDL_MOUSEMOTION:
        // the mouse takes over from the keyboard cursor once it is
        // moved over the rows
        if (row_at(e.motion.x, e.motion.y) >= 0) g_cursor_row = -1;
        return;
    }
}

// ---- main ----

// Reads the arguments in order. Returns false when the usage was asked for
// and printed, and the program has nothing more to do.
bool read_command_line(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strncmp(arg, "--keymap=", 9) == 0) {
            // an empty path means the default, for saving as for loading
            g_cfg_path = arg[9] != '\0' ? arg + 9 : "halcyra_keymap.cfg";
            continue;
        }
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            printf("Usage: %s [--keymap=path]\n", argv[0]);
            printf("Default keymap path: halcyra_keymap.cfg\n");
            return false;
        }
    }
    return true;
}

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

// The renderer builds some 1 MB of vertex data every frame and frees it at
// the present. By default glibc hands that memory back to the system at once
// and the next frame faults it in again, page by page: about six brk calls a
// frame, and 10 to 12% of a core spent in the kernel under Xvfb here, 4%
// without. Keeping up to 64 MB of freed memory in the process, and serving
// blocks of up to 32 MB from it rather than from fresh mappings, makes every
// frame after the first reuse the same pages. Other C libraries keep their
// own policy.
void keep_freed_memory()
{
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

void run_frame(SDL_Renderer* renderer)
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) handle_event(e);
    // The mouse is read after the events, which may have scrolled the
    // list, so that the hover is the row under the mouse in the frame
    // drawn now.
    int mx = 0;
    int my = 0;
    SDL_GetMouseState(&mx, &my);
    g_hover_row = row_at(mx, my);
    render(renderer, mx, my);
}

// Starts SDL and opens the window and its renderer. On failure says which
// step failed and returns false.
bool open_window(SDL_Window** window, SDL_Renderer** renderer)
{
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return false;
    }
    if (found_no_display()) {
        fprintf(stderr, "SDL_Init failed: %s\n", "no display found (no X11 or Wayland server could be reached)");
        return false;
    }
    *window = SDL_CreateWindow("Halcyra — Keymap Editor", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, WIN_W, WIN_H,
                               SDL_WINDOW_SHOWN);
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

// The rows are read from the file on a thread of their own while SDL opens
// the window and loads the graphics driver, which is most of the start-up
// (some 250 ms under Xvfb here): with 100,000 rows the first frame came
// 37-68 ms after a bare window's when they were read after the renderer was
// made, 19-41 ms with this. The library's messages are held until the thread
// is done and written only once the window is open, so the standard error
// stream reads as if the file had been read then, and a start-up that
// fails says nothing of the keymap. Nothing else uses the rows or the
// library meanwhile.
std::thread g_loader;
std::string g_load_messages;

void hold_message(void* messages, const char* line)
{
    static_cast<std::string*>(messages)->append(line);
}

void start_loading_rows()
{
    hx_keymap_set_log(hold_message, &g_load_messages);
    g_loader = std::thread(load_rows);
}

// Waits for the rows, then writes the load's messages if `opened`.
void finish_loading_rows(bool opened)
{
    g_loader.join();
    hx_keymap_set_log(nullptr, nullptr);
    if (opened) fputs(g_load_messages.c_str(), stderr);
    g_load_messages.clear();
}

}  // namespace

int main(int argc, char** argv)
{
    if (!read_command_line(argc, argv)) return 0;
    keep_freed_memory();
    // X11 gets the UTF-8 title (its em dash) only when the C library's
    // character type is UTF-8; in the default "C" locale SDL falls back to a
    // Latin-1 title that window managers show garbled. Set before the
    // loading thread starts: setlocale may not run beside other threads.
    setlocale(LC_CTYPE, "C.UTF-8");

    start_loading_rows();
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    const bool opened = open_window(&window, &renderer);
    finish_loading_rows(opened);
    if (!opened) return 1;

    // SDL turns SIGINT and SIGTERM into SDL_QUIT, so they end the loop like
    // closing the window does
    while (g_running) run_frame(renderer);

    if (g_dirty) fprintf(stderr, "[keymap_editor] Quit with unsaved changes.\n");
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
