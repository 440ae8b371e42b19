// What the editor's tests share: the editor's core (editor.h, linked as a
// library), a reset to its start-up state, and SDL events as SDL delivers
// them.
#pragma once

#include "editor.h"
#include "support/test_support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace editor_test {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Puts the editor back in its start-up state with the 46 built-in defaults
// as rows, as if the file held them, as main leaves it before the first
// frame.
inline void reset_editor(const char* cfg_path)
{
    Editor start;
    start.cfg_path = cfg_path;
    editor_restore(start);
    testing::internal::CaptureStderr();
    hx_keymap_load_defaults();
    testing::internal::GetCapturedStderr();
    pull_from_keymap();
    Editor loaded = editor();
    loaded.file_rows = loaded.rows;
    editor_restore(loaded);
}

// Changes the editor's state as `change` says: a test's scene.
template <typename Change>
void change_editor(Change change)
{
    Editor e = editor();
    change(e);
    editor_restore(std::move(e));
}

// Runs f with the standard error stream captured, as the library reports
// each load there.
inline void quietly(const std::function<void()>& f)
{
    testing::internal::CaptureStderr();
    f();
    testing::internal::GetCapturedStderr();
}

// Hands `e` to the editor as the frame loop does, quietly.
inline void send(const SDL_Event& e)
{
    quietly([&] { handle_event(e); });
}

// The config file that saving the 46 built-in defaults must give, written
// out by hand from the default table and the file format.
inline std::string default_file()
{
    return read_file(EDITOR_FIXTURES "/defaults.cfg");
}

// ---- events, as SDL delivers them ----

inline SDL_Event click(SDL_Point p, Uint8 button = SDL_BUTTON_LEFT)
{
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = button;
    e.button.x = p.x;
    e.button.y = p.y;
    return e;
}

inline SDL_Event key(SDL_Keycode k, Uint16 mod = KMOD_NONE, Uint8 repeat = 0)
{
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = k;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat;
    return e;
}

inline SDL_Event wheel(int notches_up, Uint32 direction = SDL_MOUSEWHEEL_NORMAL)
{
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = notches_up;
    e.wheel.direction = direction;
    return e;
}

// The window's close button.
inline SDL_Event window_close()
{
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    return e;
}

// SIGINT and SIGTERM, as SDL turns them into an event.
inline SDL_Event quit_request()
{
    SDL_Event e{};
    e.type = SDL_QUIT;
    return e;
}

// SDL's event queue, with a hidden window of the dummy video driver as the
// mouse's place, for tests that run frames through the frame loop's own
// run_frame: what is pushed here is what the loop drains, and a mouse moved
// in the window queues its motion and sets the position SDL reports, as a
// real mouse does.
class EventQueue {
public:
    EventQueue()
    {
        SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "dummy", SDL_HINT_OVERRIDE);
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return;
        window_ = SDL_CreateWindow("editor test", 0, 0, WIN_W, WIN_H, SDL_WINDOW_HIDDEN);
        if (window_ != nullptr) move_mouse(0, 0);  // left of the rows
    }
    ~EventQueue()
    {
        if (window_ != nullptr) SDL_DestroyWindow(window_);
        SDL_Quit();
    }
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    bool ready() const { return window_ != nullptr; }
    void push(SDL_Event e) { SDL_PushEvent(&e); }
    void move_mouse(int x, int y) { SDL_WarpMouseInWindow(window_, x, y); }

private:
    SDL_Window* window_ = nullptr;
};

}  // namespace editor_test
