// halcyra_keymap_editor: shows the keymap as a list of rows, rebinds a row's
// key when the user clicks it and presses a key, and writes the config file
// back on request. The editor itself is editor.h; this is the platform's
// entry point.

#include "editor.h"

#include <clocale>

int main(int argc, char** argv)
{
    // X11 gets the UTF-8 title (its em dash) only when the C library's
    // character type is UTF-8; in the default "C" locale SDL falls back to a
    // Latin-1 title that window managers show garbled.
    setlocale(LC_CTYPE, "C.UTF-8");
    return editor_main(argc, argv);
}
