// The keymap editor's core: its state, its commands, the frame it draws and
// what it does with the user's keys, clicks and dropped files. The program
// (main.cpp) and the tests both link it as a library.
//
// All state is the one record g_editor. Every function here works on it and
// runs on the thread that handles SDL's events. Texts the editor shows are
// its own strings; nothing returned points into another module's memory.
#pragma once

#include "hx_keymap.h"

#include <SDL.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// ---- layout, in window pixels ----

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

// The status bar's width in cells: from x = 16 to the window's right edge.
constexpr size_t STATUS_CELLS = (WIN_W - 16) / CHAR_W;  // 100

// ---- state ----

struct EditableRow {
    std::string action;  // a copy: the store's names die with its next load
    SDL_Keycode sdl_key;
    uint16_t key_val;
    uint16_t spec_off;
    bool modified;  // rebound or reset since the last load or save
};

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
    bool known = false;             // `seen` holds the file whole ("" for none)
    std::string seen;
    bool overwrite_armed = false;   // a Save found it changed on disk: the next one writes
    bool unkept_armed = false;      // a Save could make no backup: the next one writes without
};

struct Editor {
    std::vector<EditableRow> rows;  // index = position in the list
    int hover_row = -1;             // the row under the mouse, -1 for none
    int selected_row = -1;          // the row waiting for a key, -1 while idle
    std::string status_msg = "Click a row to rebind its key.";
    bool dirty = false;  // unsaved changes
    std::string cfg_path = "halcyra_keymap.cfg";
    bool running = true;  // the frame loop runs while this is set
    int scroll_row = 0;   // the first row in view; only scroll_to changes it
    int cursor_row = -1;  // the keyboard cursor's row, -1 while it is hidden
    // the held key whose repeats move through the list, SDLK_UNKNOWN for none
    SDL_Keycode repeating_key = SDLK_UNKNOWN;
    // The file as the editor last read or wrote it (see FileSession).
    FileSession session;
    // The rows as the file holds them, loaded or last saved.
    std::vector<EditableRow> file_rows;
    std::vector<EditStep> history;  // binds and resets, oldest first
    size_t undone_steps = 0;        // the steps at the end of history that Undo took back
    // The command that last said it would drop unsaved edits, and for OPEN
    // the file it would open; DropCommand::NONE once anything is edited.
    DropCommand drop_asked = DropCommand::NONE;
    std::string drop_asked_path;
    bool drop_taken = false;  // the drop under way gave a file to open already
    bool frame_stale = true;  // the frame shown is not this state's
    int hover_button = -1;    // the button under the mouse in the frame shown, -1 for none
};

extern Editor g_editor;

// ---- commands ----

// Rebuilds the rows from the keymap store, all unmarked, and ends any wait.
void pull_from_keymap();

// What the status bar says after a load that was not clean; "" for a clean
// load.
std::string unclean_load_text(const HXKeymapLoadReport& r);

// Loads g_editor.cfg_path into the rows. After a load that was not clean,
// says so in the status bar and arms the backup. Returns whether the load
// was clean.
bool load_rows();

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

// Undo takes back the last bind or Reset Defaults still done, Redo does the
// last one undone again; each says what it did ("Nothing to undo." when
// there is nothing). A load forgets them all; a save keeps them, and after
// either command a row shows as edited where it differs from the file.
void action_undo();
void action_redo();

// Opens the file at `path` as Reload opens the current one (a file dropped
// on the window); with unsaved edits it first says "Unsaved changes: drop
// the file again to open it and drop them.", and opens it when the same
// file is dropped again.
void open_file(const std::string& path);

// Returns, for each row, how many other rows hold its key: 0 for a row bound
// to no key.
std::vector<int> shared_key_counts(const std::vector<EditableRow>& rows);

// ---- geometry ----

bool in_rect(int mx, int my, int x, int y, int w, int h);
int row_count();
// Scrolls so that first_row is the first row in view, as far as the list
// reaches.
void scroll_to(int first_row);
// Returns the row in view under (mx, my), or -1.
int row_at(int mx, int my);
// The scrollbar's thumb for a list of `rows` rows whose first row in view is
// `first_row`.
SDL_Rect thumb_rect(int rows, int first_row);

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

// Returns s as the screen shows it, one character a cell: a whole UTF-8
// sequence, and any other byte outside printable ASCII, becomes one '?'.
std::string screen_text(const std::string& s);

void set_color(SDL_Renderer* r, uint32_t rgb, uint8_t a);
// Draws s, one cell per byte, in `color`; cell cut_at shows the cut sign.
void draw_text(SDL_Renderer* r, int x, int y, const std::string& s, uint32_t color, size_t cut_at = std::string::npos);
// Draws screen_text(text) in the cells between x and `right`, a longer text
// cut to what fits before a last cell that holds the cut sign.
void draw_column_text(SDL_Renderer* r, int x, int right, int y, const std::string& text, uint32_t color);
// Draws and presents the frame of g_editor, (mx, my) being the mouse. A row
// whose key another row holds too shows the shared-key mark after its key.
void render(SDL_Renderer* r, int mx, int my);

// ---- input ----

// A key-down that is not a repeat. While a row waits, every key but Escape
// (which cancels) is bound to it; the status says "Bound '%s' -> %s." and,
// when other rows hold the key, " Shared with '%s'." (or "... and N more."),
// the names shortened in their middles to fit the status bar. While idle,
// Ctrl+S saves, Ctrl+Q quits, Ctrl+R reloads, Ctrl+D resets, Ctrl+Z undoes,
// Ctrl+Y and Ctrl+Shift+Z redo, and the list's keys move the cursor.
void handle_key(const SDL_KeyboardEvent& key);
// A left click: a button runs its command, a row starts waiting for a key.
void handle_mouse_click(int mx, int my);
// Any event as the frame loop takes it. The window's close button is Quit;
// SDL_QUIT, which SDL sends for SIGINT and SIGTERM only (open_window asks
// it not to for the close button), ends the editor at once. The first file
// of a drop goes to open_file.
void handle_event(const SDL_Event& e);

// Sleeps until an event comes (unless the frame shown is not the state's),
// handles every event queued, and draws a frame when something it shows
// changed: an event, the row or button under the mouse.
void run_frame(SDL_Renderer* renderer);

// ---- the program ----

// Reads the arguments in order into g_editor.cfg_path. Returns false when
// the usage was asked for and printed, and the program has nothing more to
// do.
bool read_command_line(int argc, char** argv);

// The whole program after the platform's entry point: command line, window,
// load, frame loop, and the unsaved-changes line at the end. Returns the exit
// status.
int editor_main(int argc, char** argv);
