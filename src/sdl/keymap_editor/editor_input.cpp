// What the user's keys, clicks, wheel turns and drops do (see editor.h),
// the frame loop that takes them, and the program around it. The state they
// change is editor_state.cpp's; what is kept here is the input's own: the
// key whose repeats are followed, a drag of the scrollbar's thumb, the
// frame's scale and whether the frame shown is stale.

#include "editor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int WHEEL_ROWS = 3;  // rows per wheel notch
constexpr int MAX_SCALE = 8;   // a 6560x4960 window: past every display there is

// the held key whose repeats move through the list, SDLK_UNKNOWN for none
SDL_Keycode g_repeating_key = SDLK_UNKNOWN;
bool g_drop_taken = false;    // the drop under way gave a file to open already
bool g_frame_stale = true;    // the frame shown is not this state's
int g_hover_button = -1;      // the button under the mouse in the frame shown, -1 for none
int g_drag_grab = -1;         // while the thumb is dragged: the mouse's height above its top; else -1
int g_scale = 1;              // frame pixels to window pixels
int g_asked_scale = 0;        // --scale=N, 0 when not given
int g_moved_to_display = -1;  // the display the window was moved to, until run_frame rescales it

}  // namespace

// in hit-test and drawing order
const Button g_buttons[N_BUTTONS] = {
    {16, 160, "[S] Save", save_edits},
    {186, 120, "Reload", action_reload},
    {316, 180, "Reset Defaults", action_reset},
    {714, 90, "[Q] Quit", action_quit},
};

int button_at(int mx, int my)
{
    for (int i = 0; i < N_BUTTONS; ++i) {
        const Button& b = g_buttons[i];
        if (in_rect(mx, my, b.x, BTN_Y, b.w, BTN_H)) return i;
    }
    return -1;
}

int frame_scale()
{
    return g_scale;
}

void set_frame_scale(int scale)
{
    g_scale = std::clamp(scale, 1, MAX_SCALE);
}

// A display counts as scaled from 1.9 times 96 DPI on, so that one that
// reports a few DPI short of 192 for a 200 % setting still gets twice the
// size; 150 % stays at 1, since only whole numbers enlarge pixel for pixel.
int scale_for_display(float dpi, int usable_w, int usable_h)
{
    int scale = std::clamp(static_cast<int>(std::floor(dpi / 96.0f + 0.1f)), 1, MAX_SCALE);
    while (scale > 1 && (WIN_W * scale > usable_w || WIN_H * scale > usable_h)) --scale;
    return scale;
}

// ---- keys ----

namespace {

// Returns the row the keyboard cursor shows up on: the one the mouse
// hovers, when that is still in view, else the first row in view.
int cursor_start_row()
{
    const Editor& e = editor();
    bool hover_in_view = e.hover_row >= e.scroll_row && e.hover_row < view_end();
    return hover_in_view ? e.hover_row : e.scroll_row;
}

// The keyboard's way through the list. The paging keys move the view as
// they always did, and the cursor with it. The first of Up, Down, Return,
// the keypad's Enter and Space only shows the cursor, so that nothing
// starts on a row the user has not seen marked; once it shows, Up and Down
// move it and the other three start waiting on its row as a click does.
void handle_list_key(SDL_Keycode k)
{
    const Editor& e = editor();
    if (e.rows.empty()) return;
    bool shown = e.cursor_row >= 0;
    int cursor = shown ? e.cursor_row : cursor_start_row();
    switch (k) {
    case SDLK_PAGEUP:
        scroll_to(e.scroll_row - LIST_ROWS);
        set_cursor(cursor - LIST_ROWS);
        return;
    case SDLK_PAGEDOWN:
        scroll_to(e.scroll_row + LIST_ROWS);
        set_cursor(cursor + LIST_ROWS);
        return;
    case SDLK_HOME: set_cursor(0); return;
    case SDLK_END: set_cursor(row_count() - 1); return;
    case SDLK_UP: set_cursor(shown ? cursor - 1 : cursor); return;
    case SDLK_DOWN: set_cursor(shown ? cursor + 1 : cursor); return;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
    case SDLK_SPACE:
        set_cursor(cursor);
        if (shown) start_waiting(cursor);
        return;
    }
}

// Returns the row that Insert and Delete act on: the keyboard cursor's
// while it shows, else the one under the mouse; -1 (said in the status)
// for none.
int row_in_hand()
{
    const Editor& e = editor();
    const int i = e.cursor_row >= 0 ? e.cursor_row : e.hover_row;
    if (i < 0) set_status("Point at a row, or move the cursor to it, first.");
    return i;
}

void handle_row_key(SDL_Keycode k)
{
    const int i = row_in_hand();
    if (i < 0) return;
    if (k == SDLK_INSERT) add_key_row(i);
    if (k == SDLK_DELETE) remove_row(i);
}

void handle_ctrl_key(SDL_Keycode k, bool shift)
{
    switch (k) {
    case SDLK_s: save_edits(); return;
    case SDLK_q: action_quit(); return;
    case SDLK_r: action_reload(); return;
    case SDLK_d: action_reset(); return;
    case SDLK_z: shift ? action_redo() : action_undo(); return;
    case SDLK_y: action_redo(); return;
    case SDLK_t: action_swap(); return;
    }
}

}  // namespace

void handle_key(const SDL_KeyboardEvent& key)
{
    SDL_Keycode k = key.keysym.sym;
    // the panel takes the key that closes it
    if (editor().help_shown) {
        show_help(false);
        return;
    }
    if (editor().selected_row >= 0) {
        bind_waiting_row(k);
        return;
    }
    if (key.keysym.mod & KMOD_CTRL) {
        handle_ctrl_key(k, (key.keysym.mod & KMOD_SHIFT) != 0);
        return;
    }
    // the editor's own keys act only while idle, since a waiting row binds
    // them
    switch (k) {
    case SDLK_F1: show_help(true); return;
    case SDLK_INSERT:
    case SDLK_DELETE: handle_row_key(k); return;
    }
    handle_list_key(k);
}

namespace {

// Returns whether the key moves through the list while it is held: Up,
// Down, PageUp and PageDown do, while no row waits and Ctrl is not held.
bool follows_repeats(const SDL_KeyboardEvent& key)
{
    if (editor().selected_row >= 0 || (key.keysym.mod & KMOD_CTRL)) return false;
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
        g_repeating_key = follows_repeats(key) ? key.keysym.sym : SDLK_UNKNOWN;
        handle_key(key);
        return;
    }
    if (key.keysym.sym == g_repeating_key && follows_repeats(key)) handle_key(key);
}

}  // namespace

// ---- the mouse ----

namespace {

// Returns whether (mx, my) is on the scrollbar's track, which is there only
// while the list is longer than the view.
bool on_scrollbar(int mx, int my)
{
    return row_count() > LIST_ROWS && in_rect(mx, my, SCROLLBAR_X, LIST_Y, SCROLLBAR_W, TRACK_H);
}

// The thumb follows the mouse from where it was taken; the track above or
// below it pages, as in any list.
void press_scrollbar(int my)
{
    const SDL_Rect thumb = thumb_rect(row_count(), editor().scroll_row);
    if (my >= thumb.y && my < thumb.y + thumb.h) {
        g_drag_grab = my - thumb.y;
        return;
    }
    const int page = my < thumb.y ? -LIST_ROWS : LIST_ROWS;
    scroll_by_user(editor().scroll_row + page);
}

void drag_thumb(int my)
{
    scroll_by_user(scroll_row_at_thumb(row_count(), my - g_drag_grab - LIST_Y));
}

}  // namespace

void handle_mouse_click(int mx, int my)
{
    // the panel takes the click that closes it
    if (editor().help_shown) {
        show_help(false);
        return;
    }
    const int button = button_at(mx, my);
    if (button >= 0) {
        g_buttons[button].action();
        return;
    }
    if (on_scrollbar(mx, my)) {
        press_scrollbar(my);
        return;
    }
    int i = row_at(mx, my);
    if (i >= 0) {
        start_waiting(i);
        return;
    }
    if (editor().selected_row >= 0) cancel_bind();
}

namespace {

// A turn of the wheel that takes a waiting row out of sight ends its wait.
void handle_mouse_wheel(const SDL_MouseWheelEvent& wheel)
{
    int notches_up = wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -wheel.y : wheel.y;
    scroll_by_user(editor().scroll_row - notches_up * WHEEL_ROWS);
}

// Window pixels to frame pixels.
int in_frame(int window_pixels)
{
    return window_pixels / g_scale;
}

void handle_mouse_motion(const SDL_MouseMotionEvent& motion)
{
    const int mx = in_frame(motion.x);
    const int my = in_frame(motion.y);
    if (g_drag_grab >= 0) {
        // a release outside the window may not come as an event
        if ((motion.state & SDL_BUTTON_LMASK) == 0) {
            g_drag_grab = -1;
        } else {
            drag_thumb(my);
            g_frame_stale = true;
        }
        return;
    }
    // the mouse takes over from the keyboard cursor once it is moved over
    // the rows
    if (editor().cursor_row >= 0 && row_at(mx, my) >= 0) {
        hide_cursor();
        g_frame_stale = true;
    }
}

}  // namespace

void handle_event(const SDL_Event& e)
{
    // what a moving mouse changes on the screen, run_frame finds out
    if (e.type != SDL_MOUSEMOTION) g_frame_stale = true;
    switch (e.type) {
    // The window's close button asks as Quit does. SDL_QUIT comes only from
    // SIGINT and SIGTERM (and the system's like requests), which end the
    // editor at once: open_window tells SDL not to turn closing the window
    // into SDL_QUIT.
    case SDL_QUIT: editor_stop(); return;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) action_quit();
        if (e.window.event == SDL_WINDOWEVENT_DISPLAY_CHANGED) g_moved_to_display = e.window.data1;
        return;
    // Of several files dropped at once, the first is opened: the editor
    // shows one keymap.
    case SDL_DROPBEGIN: g_drop_taken = false; return;
    case SDL_DROPFILE: {
        const std::string path = e.drop.file;
        SDL_free(e.drop.file);
        if (g_drop_taken) return;
        g_drop_taken = true;
        open_dropped_file(path);
        return;
    }
    case SDL_KEYDOWN: handle_key_down(e.key); return;
    case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT) handle_mouse_click(in_frame(e.button.x), in_frame(e.button.y));
        return;
    case SDL_MOUSEBUTTONUP:
        if (e.button.button == SDL_BUTTON_LEFT) g_drag_grab = -1;
        return;
    case SDL_MOUSEWHEEL: handle_mouse_wheel(e.wheel); return;
    case SDL_MOUSEMOTION: handle_mouse_motion(e.motion); return;
    }
}

// ---- the program ----

namespace {

// Returns the scale --scale=N gives, or 0 (said on the standard error
// stream) for anything but a whole number from 1 to MAX_SCALE.
int read_scale(const char* arg)
{
    char* end = nullptr;
    const long scale = strtol(arg + 8, &end, 10);
    if (end != arg + 8 && *end == '\0' && scale >= 1 && scale <= MAX_SCALE) return static_cast<int>(scale);
    fprintf(stderr, "[keymap_editor] ignoring '%s': the scale is a whole number from 1 to %d\n", arg, MAX_SCALE);
    return 0;
}

}  // namespace

bool read_command_line(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // a path alone, as a file manager's "Open with" gives it
        if (arg[0] != '-' && arg[0] != '\0') {
            set_cfg_path(arg);
            continue;
        }
        if (strncmp(arg, "--keymap=", 9) == 0) {
            // an empty path is the default, which the load says it looked for
            set_cfg_path(arg + 9);
            continue;
        }
        if (strncmp(arg, "--scale=", 8) == 0) {
            g_asked_scale = read_scale(arg);
            continue;
        }
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            printf("Usage: %s [--keymap=path]\n", argv[0]);
            printf("Default keymap path: halcyra_keymap.cfg\n");
            printf("A path given alone is the keymap too.\n");
            printf("--scale=N draws the window N times as large (1 to %d); by default as the display is scaled.\n",
                   MAX_SCALE);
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

// The scale --scale=N asked for, else the one the display's DPI and usable
// size give; 1 where the system says neither.
int window_scale(int display)
{
    if (g_asked_scale > 0) return g_asked_scale;
    float dpi = 0;
    SDL_Rect usable{};
    if (SDL_GetDisplayDPI(display, nullptr, &dpi, nullptr) != 0 || SDL_GetDisplayUsableBounds(display, &usable) != 0) {
        return 1;
    }
    return scale_for_display(dpi, usable.w, usable.h);
}

// Sets the window's size and the renderer's scale for `scale`.
void apply_scale(SDL_Renderer* renderer, int scale)
{
    set_frame_scale(scale);
    SDL_SetWindowSize(SDL_RenderGetWindow(renderer), WIN_W * g_scale, WIN_H * g_scale);
    // a whole-number scale enlarges every fill, outlines included, to
    // exact blocks of pixels
    SDL_RenderSetScale(renderer, static_cast<float>(g_scale), static_cast<float>(g_scale));
}

// A window moved to a display of another scale takes that display's, as
// the per-monitor DPI awareness of the Windows build promises.
void follow_display(SDL_Renderer* renderer)
{
    if (g_moved_to_display < 0) return;
    const int scale = window_scale(g_moved_to_display);
    g_moved_to_display = -1;
    if (scale == g_scale) return;
    apply_scale(renderer, scale);
    g_frame_stale = true;
}

}  // namespace

void run_frame(SDL_Renderer* renderer)
{
    // Nothing on the screen changes by itself, so the editor sleeps until
    // an event comes, unless the frame shown is not the state's yet.
    SDL_Event e;
    if (!g_frame_stale && SDL_WaitEvent(&e)) handle_event(e);
    while (SDL_PollEvent(&e)) handle_event(e);
    follow_display(renderer);
    // The mouse is read after the events, which may have scrolled the
    // list, so that the hover is the row under the mouse in the frame
    // drawn now.
    int mx = 0;
    int my = 0;
    SDL_GetMouseState(&mx, &my);
    mx = in_frame(mx);
    my = in_frame(my);
    const int hover_row = row_at(mx, my);
    const int hover_button = button_at(mx, my);
    if (hover_row != editor().hover_row || hover_button != g_hover_button) g_frame_stale = true;
    set_hover_row(hover_row);
    g_hover_button = hover_button;
    if (!g_frame_stale) return;
    g_frame_stale = false;
    render(renderer, mx, my);
}

namespace {

// Starts SDL and opens the window and its renderer, the frame enlarged by
// the display's scale. On failure says which step failed and returns false.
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
    set_frame_scale(window_scale(0));
    // the em dash as UTF-8 bytes, whatever the compiler's execution character set
    *window = SDL_CreateWindow("Halcyra \xE2\x80\x94"
                               " Keymap Editor",
                               SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, WIN_W * g_scale, WIN_H * g_scale,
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
    apply_scale(*renderer, g_scale);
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

    while (editor().running) run_frame(renderer);

    if (editor_dirty()) fprintf(stderr, "[keymap_editor] Quit with unsaved changes.\n");
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
