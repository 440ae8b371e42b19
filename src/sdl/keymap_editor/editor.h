// The keymap editor's core, in three parts that follow the flow of a frame:
//
//   editor_state.cpp  the state and the commands that change it
//   editor_input.cpp  what the user's keys, clicks and drops do, the frame
//                     loop and the program
//   editor_draw.cpp   the frame drawn from the state alone
//
// The state lives in editor_state.cpp alone. The other parts, and the
// tests, read it through editor() and change it through the commands
// below. Everything runs on the thread that handles SDL's events. Texts the
// editor shows are its own strings; nothing returned points into another
// module's memory. The program (main.cpp) and the tests link it as a
// library.
#pragma once

#include "hx_keymap.h"
#include "hx_text.h"

#include <SDL.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// ---- layout, in frame pixels (the window's, unless it is scaled) ----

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

// The scrollbar, in the margin right of the rows, and its track's height.
constexpr int SCROLLBAR_X = 806;
constexpr int SCROLLBAR_W = 12;
constexpr int TRACK_H = BTN_Y - LIST_Y;

// The status bar's width in cells: from x = 16 to the window's right edge.
constexpr size_t STATUS_CELLS = (WIN_W - 16) / CHAR_W;  // 100

// ---- state ----

struct EditableRow {
    std::string action;  // a copy: the store's names die with its next load
    SDL_Keycode sdl_key;
    uint16_t key_val;
    uint16_t spec_off;
    bool modified;  // rebound, added or reset since the last load or save
};

// What a status says: how it went, and so how the status bar shows it.
// Warnings and failures carry a marker of their own left of the text.
enum class StatusKind { INFO, WARNING, FAILURE };

// The commands that drop unsaved edits: while there are some, each says so
// first and goes on when it is asked again.
enum class DropCommand { NONE, QUIT, RELOAD, RESET, OPEN };

// A step that Undo takes back: the rows before and after it, whole, and what
// the status bar says when it is undone or done again.
struct EditStep {
    std::vector<EditableRow> before;
    std::vector<EditableRow> after;
    std::string undone;
    std::string redone;
};

// The file as the editor last read or wrote it, which a Save hands the
// library: a change on disk since then, or anything of it the rows lack,
// makes the save keep the file as a numbered backup first.
struct FileSession {
    bool known = false;  // `seen` holds the file whole ("" for none)
    std::string seen;
    bool overwrite_armed = false;  // a Save found it changed on disk: the next one writes
    bool unkept_armed = false;     // a Save could make no backup: the next one writes without
};

// The remedy a bind onto a shared key offers: Ctrl+T gives row `other` the
// key that the row just bound had before.
struct SwapOffer {
    int other = -1;  // -1: no offer
    SDL_Keycode key = SDLK_UNKNOWN;
};

struct Editor {
    std::vector<EditableRow> rows;  // index = position in the list
    // The rows as the file holds them, loaded or last saved: the editor has
    // unsaved edits (editor_dirty) while a row is marked or one was removed.
    std::vector<EditableRow> file_rows;
    int hover_row = -1;      // the row under the mouse, -1 for none
    int selected_row = -1;   // the row waiting for a key, -1 while idle
    bool added_row = false;  // the waiting row was added for another key: leaving it unbound drops it
    std::string status_msg = "Click a row to rebind its key.";
    StatusKind status_kind = StatusKind::INFO;
    std::string cfg_path = "halcyra_keymap.cfg";
    bool running = true;      // the frame loop runs while this is set
    int scroll_row = 0;       // the first row in view; only scroll_to changes it
    int cursor_row = -1;      // the keyboard cursor's row, -1 while it is hidden
    bool help_shown = false;  // the panel of the editor's keys covers the list
    // The file as the editor last read or wrote it (see FileSession).
    FileSession session;
    std::vector<EditStep> history;  // binds, added and removed rows, resets, oldest first
    size_t undone_steps = 0;        // the steps at the end of history that Undo took back
    // The command that last said it would drop unsaved edits, and for OPEN
    // the file it would open; DropCommand::NONE once anything is edited.
    DropCommand drop_asked = DropCommand::NONE;
    std::string drop_asked_path;
    SwapOffer swap;  // until the next change of the rows
};

// The state, read-only.
const Editor& editor();
// Whether there are unsaved edits: a row is marked, or the rows are not as
// many as the file's.
bool editor_dirty();
// Replaces the whole state: the tests set up a scene with it.
void editor_restore(Editor state);

// ---- helpers for texts ----

// printf into a string (the drawing cuts a text that does not fit where it
// is shown) and a text cut by its middle, as the libraries have them.
using hx_internal::cut_middle;
using hx_internal::CutText;
using hx_internal::formatted;

// Returns s as the screen shows it, one character a cell: a whole UTF-8
// sequence, and any other byte outside printable ASCII, becomes one '?'.
std::string screen_text(const std::string& s);

// ---- commands ----

void set_status(std::string text, StatusKind kind = StatusKind::INFO);

// Rebuilds the rows from the keymap store, all unmarked, and ends any wait.
void pull_from_keymap();

// What the status bar says after a load that was not clean; "" for a clean
// load.
std::string unclean_load_text(const HXKeymapLoadReport& r);

// Loads editor().cfg_path into the rows. After a load that was not clean,
// says so in the status bar and arms the backup; a missing file is said
// too. Returns whether the load was clean.
bool load_rows();
// load_rows, and the rows it gives become the file's, the base of the
// edits, with no history. Returns whether the load was clean.
bool open_rows();

// The status text of a Save that found the file changed on disk since it
// was loaded or saved.
extern const char* const kChangedOnDiskText;

// The commands. Save writes the rows to the file. Reload, Reset Defaults and
// Quit, with unsaved edits, first only say "Unsaved changes: Reload again to
// drop them." (Reset Defaults, Quit likewise) and go on when asked again.
// save_edits is the Save of the button and of Ctrl+S: action_save, after
// which the rows saved are the file's as far as Undo is concerned.
void action_save();
void save_edits();
void action_reload();
void action_reset();
void action_quit();
// Ends the frame loop at once, edits or not (SIGINT, SIGTERM).
void editor_stop();

// Undo takes back the last edit still done, Redo does the last one undone
// again; each says what it did ("Nothing to undo." when there is nothing).
// A load forgets them all; a save keeps them, and after either command a
// row shows as edited where it differs from the file.
void action_undo();
void action_redo();

// Opens the file at `path` as Reload opens the current one (a file dropped
// on the window); with unsaved edits it first says "Unsaved changes: drop
// the file again to open it and drop them.", and opens it when the same
// file is dropped again.
void open_file(const std::string& path);
// A file dropped on the window: refused in the status bar, the rows left as
// they are, when its first bytes show a picture, an archive or a program
// (or NUL bytes where it is no UTF-16 or UTF-32 text with its mark); else open_file.
void open_dropped_file(const std::string& path);

// Row i starts waiting for a key; any other wait ends.
void start_waiting(int i);
// The waiting row stops waiting: "Bind cancelled." (an added row goes).
void cancel_bind();
// Binds the waiting row to key k, or says why not: Escape cancels, a key
// without a token keeps it waiting.
void bind_waiting_row(SDL_Keycode k);
// Adds a row of row i's action and values right below it, waiting for its
// key: another key for the same action.
void add_key_row(int i);
// Removes row i.
void remove_row(int i);
// Takes the remedy the last bind onto a shared key offered, when it still
// holds.
void action_swap();

// Returns, for each row, how many other rows hold its key: 0 for a row bound
// to no key.
std::vector<int> shared_key_counts(const std::vector<EditableRow>& rows);

// The panel of the editor's keys, shown over the list or not.
void show_help(bool shown);

// ---- geometry ----

bool in_rect(int mx, int my, int x, int y, int w, int h);
int row_count();
// Scrolls so that first_row is the first row in view, as far as the list
// reaches.
void scroll_to(int first_row);
// The user's scroll (wheel, scrollbar): as scroll_to, and a waiting row
// that leaves the view stops waiting, which the status says.
void scroll_by_user(int first_row);
// Returns one past the last row in view.
int view_end();
// Row i's rectangle at the current scroll position; drawing and hit tests
// both place rows with it.
SDL_Rect row_rect(int i);
// Returns the row in view under (mx, my), or -1.
int row_at(int mx, int my);
// The scrollbar's thumb for a list of `rows` rows whose first row in view is
// `first_row`.
SDL_Rect thumb_rect(int rows, int first_row);
// The first row in view that puts the thumb's top nearest `top` (from the
// track's top): the thumb's own inverse.
int scroll_row_at_thumb(int rows, int top);
// Shows the keyboard cursor on row i, or the nearest row there is, and
// scrolls it into view; hide_cursor hides it.
void set_cursor(int i);
void hide_cursor();
void set_hover_row(int i);
// The file that loads, saves and the file line name.
void set_cfg_path(const std::string& path);

// The file the editor saves to and names: the path given, or, for an empty
// one, the default name, which a load then reads too.
std::string file_path();

// ---- buttons ----

struct Button {
    int x;
    int w;
    const char* label;
    void (*action)();
};
constexpr int N_BUTTONS = 4;
extern const Button g_buttons[N_BUTTONS];
// Returns the button under (mx, my), or -1.
int button_at(int mx, int my);

// ---- drawing ----

// Each glyph of kFont8x8 as a few rectangles that light exactly its pixels.
constexpr int GLYPH_COUNT = 95;  // ' ' to '~'
constexpr int MAX_GLYPH_RECTS = 11;
struct GlyphRects {
    SDL_Rect rects[MAX_GLYPH_RECTS];
    int count;
};
extern const std::array<GlyphRects, GLYPH_COUNT> kGlyphRects;

// The colour of the keyboard cursor's marker and of the shared-key mark.
constexpr uint32_t CURSOR_MARKER_COLOR = 0xFFCC44;
// The status bar's text and marker for a warning and for a failure.
constexpr uint32_t WARNING_COLOR = 0xFFAA33;
constexpr uint32_t FAILURE_COLOR = 0xFF6666;
// The markers' 8x8 shapes, drawn at (STATUS_MARK_X, 608): a warning sign
// and a cross, unlike any glyph of the font.
constexpr int STATUS_MARK_X = 4;
extern const uint8_t kWarningMarkBits[CHAR_H];
extern const uint8_t kFailureMarkBits[CHAR_H];

// The lines of the help panel (F1), top to bottom.
extern const char* const kHelpLines[];
extern const size_t kHelpLineCount;

void set_color(SDL_Renderer* r, uint32_t rgb, uint8_t a);
// Draws s, one cell per byte, in `color`; cell cut_at shows the cut sign.
void draw_text(SDL_Renderer* r, int x, int y, const std::string& s, uint32_t color, size_t cut_at = std::string::npos);
// Draws screen_text(text) in the cells between x and `right`, a longer text
// cut to what fits before a last cell that holds the cut sign.
void draw_column_text(SDL_Renderer* r, int x, int right, int y, const std::string& text, uint32_t color);
// Draws and presents the frame of editor(), (mx, my) being the mouse in
// frame pixels. A row whose key another row holds too shows the shared-key
// mark after its key.
void render(SDL_Renderer* r, int mx, int my);

// ---- input ----

// A key-down that is not a repeat. While a row waits, every key but Escape
// (which cancels) is bound to it; the status says "Bound '%s' -> %s." and,
// when other rows hold the key, " Shared with '%s'." (or "... and N more."),
// with the swap Ctrl+T offers. While idle, Ctrl+S saves, Ctrl+Q quits,
// Ctrl+R reloads, Ctrl+D resets, Ctrl+Z undoes, Ctrl+Y and Ctrl+Shift+Z
// redo, Ctrl+T swaps, Insert adds a key to the row's action, Delete removes
// the row, F1 shows the help, and the list's keys move the cursor.
void handle_key(const SDL_KeyboardEvent& key);
// A left click: a button runs its command, a row starts waiting for a key,
// the scrollbar's track pages and its thumb starts a drag.
void handle_mouse_click(int mx, int my);
// Any event as the frame loop takes it, its mouse coordinates in window
// pixels. The window's close button is Quit; SDL_QUIT, which SDL sends for
// SIGINT and SIGTERM only (open_window asks it not to for the close
// button), ends the editor at once. The first file of a drop goes to
// open_dropped_file.
void handle_event(const SDL_Event& e);

// Sleeps until an event comes (unless the frame shown is not the state's),
// handles every event queued, and draws a frame when something it shows
// changed: an event, the row or button under the mouse.
void run_frame(SDL_Renderer* renderer);

// The whole number the frame is enlarged by in the window (1 unless the
// display is scaled or --scale=N says so); mouse coordinates are divided by
// it. Set by the program at start-up.
int frame_scale();
void set_frame_scale(int scale);
// The largest whole number by which the 820x620 frame, enlarged, fits a
// display of this DPI and usable size: 1 at 96 DPI and below.
int scale_for_display(float dpi, int usable_w, int usable_h);

// ---- the program ----

// Reads the arguments in order into the path and the scale. Returns false
// when the usage was asked for and printed, and the program has nothing
// more to do.
bool read_command_line(int argc, char** argv);

// The whole program after the platform's entry point: command line, window,
// load, frame loop, and the unsaved-changes line at the end. Returns the exit
// status.
int editor_main(int argc, char** argv);
