// The editor's frame, drawn from the state alone (see editor.h): the title,
// the file line, the rows with their marks, the scrollbar, the buttons, the
// status bar with its marker, and the help panel over the list.

#include "editor.h"

#include "font_8x8.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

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

// a warning sign holding a dark '!', and a bold cross
constexpr uint8_t kWarningMarkBits[CHAR_H] = {0x10, 0x38, 0x28, 0x6C, 0x6C, 0xFE, 0xEE, 0xFE};
constexpr uint8_t kFailureMarkBits[CHAR_H] = {0xC6, 0xEE, 0x7C, 0x38, 0x7C, 0xEE, 0xC6, 0x00};

namespace {

// three dots on the baseline, one pixel wide each, unlike any glyph of the
// font, so that a cut text never reads as a whole one: rows 5 and 6 are
// ".#.#.#..", one rectangle a dot
constexpr GlyphRects kCutSignRects = {{{1, 5, 1, 2}, {3, 5, 1, 2}, {5, 5, 1, 2}}, 3};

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

// Fills one shape of the editor's own (a mark, a marker) at (x, y).
void draw_shape(SDL_Renderer* r, int x, int y, const GlyphRects& shape, uint32_t color)
{
    std::vector<SDL_Rect>& batch = g_text_batch;
    batch.clear();
    add_glyph(batch, x, y, shape);
    set_color(r, color, 255);
    SDL_RenderFillRects(r, batch.data(), static_cast<int>(batch.size()));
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

// The flags column ends where the scrollbar's margin begins. The file line
// and the status bar, above and below the scrollbar, run on to the window's
// right edge.
constexpr int TEXT_RIGHT = LIST_X + LIST_W;  // 804

// Draws a line of text from x up to the window's right edge, whole if it
// fits there. A longer line loses characters from the middle of its part
// [from, to), the cut sign standing in their place; the rest, which must
// leave the part a cell, stays whole.
void draw_line(SDL_Renderer* r, int x, int y, const std::string& s, size_t from, size_t to, uint32_t color)
{
    const size_t cells = static_cast<size_t>((WIN_W - x) / CHAR_W);
    if (s.size() <= cells) {
        draw_text(r, x, y, s, color);
        return;
    }
    const size_t rest = s.size() - (to - from);
    const CutText part = cut_middle(s.substr(from, to - from), cells - rest, " ");
    draw_text(r, x, y, s.substr(0, from) + part.text + s.substr(to), color, from + part.at);
}

std::string format_flags(uint16_t key_val, uint16_t spec_off)
{
    if (key_val && spec_off) return formatted("key=0x%X spec=0x%X", key_val, spec_off);
    if (key_val) return formatted("key=0x%X", key_val);
    if (spec_off) return formatted("spec=0x%X", spec_off);
    return "-";
}

// Returns the row drawn in the hover fill: the keyboard cursor's while it
// shows, else the one under the mouse.
int highlighted_row()
{
    return editor().cursor_row >= 0 ? editor().cursor_row : editor().hover_row;
}

uint32_t row_fill(int i)
{
    if (i == editor().selected_row) return 0x402030;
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
    draw_shape(r, COL_KEY_X + CHAR_W * static_cast<int>(name_cells + 1), y, kSharedMarkRects, CURSOR_MARKER_COLOR);
}

void draw_row(SDL_Renderer* r, int i, bool shared_key)
{
    const Editor& e = editor();
    const EditableRow& row = e.rows[i];
    SDL_Rect box = row_rect(i);
    fill_rect(r, box, row_fill(i));
    if (i == e.cursor_row) draw_cursor_marker(r, box);
    bool selected = i == e.selected_row;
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

// The track is drawn in the odd rows' fill and the thumb in the buttons'
// outline colour.
void draw_scrollbar(SDL_Renderer* r)
{
    if (row_count() <= LIST_ROWS) return;
    fill_rect(r, {SCROLLBAR_X, LIST_Y, SCROLLBAR_W, TRACK_H}, 0x191D26);
    fill_rect(r, thumb_rect(row_count(), editor().scroll_row), 0x6088C0);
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

constexpr GlyphRects kWarningMarkRects = cover_glyph(kWarningMarkBits);
constexpr GlyphRects kFailureMarkRects = cover_glyph(kFailureMarkBits);

// A warning or a failure is told by its marker in the margin left of the
// text as well as by its colour.
void draw_status(SDL_Renderer* r)
{
    fill_rect(r, {0, 604, WIN_W, 16}, 0x202632);
    const std::string status = screen_text(editor().status_msg);
    uint32_t color = 0xCCCCAA;
    switch (editor().status_kind) {
    case StatusKind::INFO: break;
    case StatusKind::WARNING:
        color = WARNING_COLOR;
        draw_shape(r, STATUS_MARK_X, 608, kWarningMarkRects, color);
        break;
    case StatusKind::FAILURE:
        color = FAILURE_COLOR;
        draw_shape(r, STATUS_MARK_X, 608, kFailureMarkRects, color);
        break;
    }
    draw_line(r, 16, 608, status, 0, status.size(), color);
}

// The help panel covers the list band, the scrollbar's margin included, in
// a fill of its own inside the buttons' outline; its first line is a title
// in the column headers' amber.
constexpr SDL_Rect HELP_BOX = {LIST_X, LIST_Y, WIN_W - 2 * LIST_X, TRACK_H};
constexpr int HELP_TEXT_X = 32;
constexpr int HELP_TEXT_Y = LIST_Y + 12;

void draw_help(SDL_Renderer* r)
{
    fill_rect(r, HELP_BOX, 0x1C2230);
    set_color(r, 0x6088C0, 255);
    SDL_RenderDrawRect(r, &HELP_BOX);
    for (size_t i = 0; i < kHelpLineCount; ++i) {
        draw_text(r, HELP_TEXT_X, HELP_TEXT_Y + static_cast<int>(i) * ROW_H, kHelpLines[i],
                  i == 0 ? 0xFFCC44 : 0xDDDDDD);
    }
}

}  // namespace

const char* const kHelpLines[] = {
    "Keys of the editor (any key or click closes this panel)",
    "",
    "Click a row, or Return / Space on the cursor's row: wait for a key for that row;",
    "  the next key pressed is bound to it. Escape cancels, so Escape cannot be bound.",
    "Up / Down: move the cursor.   PageUp / PageDown / Home / End: move through the list.",
    "Mouse wheel, scrollbar (drag the thumb, click the track): scroll the list.",
    "Insert: add another key to the row's action (a new row below waits for it).",
    "Delete: remove the row (the cursor's, else the one under the mouse).",
    "Ctrl+T: after a bind onto a key another row holds, give that row this row's old key.",
    "Ctrl+Z: undo.   Ctrl+Y or Ctrl+Shift+Z: redo.",
    "Ctrl+S or [S] Save: save.   Ctrl+R or Reload: read the file again.",
    "Ctrl+D or Reset Defaults: the built-in keys.   Ctrl+Q or [Q] Quit: quit.",
    "Drop a keymap file on the window to open it.",
    "F1: this help.",
};
const size_t kHelpLineCount = std::size(kHelpLines);
static_assert(std::size(kHelpLines) * ROW_H < TRACK_H - 12, "the help fits its panel");

void render(SDL_Renderer* r, int mx, int my)
{
    const Editor& e = editor();
    set_color(r, 0x141820, 255);
    SDL_RenderClear(r);
    draw_text(r, 16, 14, "Halcyra - Keymap Editor", 0xFFFFFF);
    // a long path gives way in its middle, so that the end of the line
    // stays in sight
    const std::string path = screen_text(file_path());
    const bool dirty = editor_dirty();
    std::string file_line =
        "File: " + path + formatted("%s   (%zu entries)", dirty ? "   *UNSAVED*" : "", e.rows.size());
    draw_line(r, 16, 30, file_line, 6, 6 + path.size(), dirty ? 0xFFCC44 : 0xAAAACC);
    draw_text(r, 16, 46, "Click row -> press key. ESC cancels. Ctrl+S save, Ctrl+Q quit.", 0x99AABB);
    draw_text(r, COL_ACTION_X, 56, "ACTION", 0xFFCC44);
    draw_text(r, COL_KEY_X, 56, "KEY", 0xFFCC44);
    draw_text(r, COL_FLAGS_X, 56, "FLAGS", 0xFFCC44);
    if (e.help_shown) {
        draw_help(r);
    } else {
        const std::vector<int> sharing = shared_key_counts(e.rows);
        for (int i = e.scroll_row; i < view_end(); ++i) draw_row(r, i, sharing[i] > 0);
        draw_scrollbar(r);
    }
    for (const Button& b : g_buttons) draw_button(r, b, mx, my);
    draw_status(r);
    SDL_RenderPresent(r);
}
