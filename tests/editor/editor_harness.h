// Gives a test translation unit the editor's file-local state and functions:
// editor.cpp is compiled into the test itself, with its main renamed so that
// GoogleTest's main runs. Include this once per test program.
#pragma once

#include "support/test_support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>

#undef main  // SDL's on Windows, for its SDL_main
#define main halcyra_editor_main
#include "editor.cpp"
#undef main

namespace editor_test {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Puts the editor back in its start-up state with the 46 built-in defaults
// as rows, as main leaves it before the first frame.
inline void reset_editor(const char* cfg_path)
{
    g_hover_row = -1;
    g_selected_row = -1;
    g_status_msg = "Click a row to rebind its key.";
    g_cfg_path = cfg_path;
    g_running = true;
    g_scroll_row = 0;
    g_cursor_row = -1;
    testing::internal::CaptureStderr();
    hx_keymap_load_defaults();
    testing::internal::GetCapturedStderr();
    pull_from_keymap();
}

// The config file that saving the 46 built-in defaults must give, written
// out by hand from the default table and the file format.
inline std::string default_file()
{
    return read_file(EDITOR_FIXTURES "/defaults.cfg");
}

}  // namespace editor_test
