// halcyra_keymap_editor: shows the keymap as a list of rows, rebinds a row's
// key when the user clicks it and presses a key, and writes the config file
// back on request. The editor itself is editor.h; this is the platform's
// entry point.

#include "editor.h"
#include "hx_keymap.h"

#include <clocale>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifdef _WIN32
// Returns whether the standard handle already leads somewhere: a file or a
// pipe the program was started with.
bool handle_in_use(DWORD which)
{
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// On Windows the editor is a GUI program, with no console window of its
// own. Started from a console, it writes its messages there, in UTF-8 as
// they are; standard streams the caller redirected stay where they lead.
// Started from its icon, with no console, its messages go nowhere.
void use_parent_console()
{
    const bool out_in_use = handle_in_use(STD_OUTPUT_HANDLE);
    const bool err_in_use = handle_in_use(STD_ERROR_HANDLE);
    if (out_in_use && err_in_use) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    SetConsoleOutputCP(CP_UTF8);
    // a stream that cannot be reopened stays closed: nothing else could
    // show its messages
    if (!out_in_use && std::freopen("CONOUT$", "w", stdout) == nullptr) return;
    if (!err_in_use && std::freopen("CONOUT$", "w", stderr) == nullptr) return;
}
#endif

// Room for the longest message whole: they quote a path and a few words of
// the keymap at most.
char g_stderr_buffer[1 << 16];

// Writes one of the keymap library's lines whole and at once.
void write_line(void*, const char* line)
{
    fputs(line, stderr);
    fflush(stderr);
}

// Every message leaves in one piece, each line as soon as it is complete,
// wherever the standard error stream leads, so that a log file shows what
// happened up to a kill. Line buffering does so where the C library has it;
// Windows' buffers a redirected stream fully instead, and writes unbuffered
// formatted output byte by byte, so the library's lines, all those written
// while the editor runs, are flushed one by one as well.
void write_messages_by_line()
{
    setvbuf(stderr, g_stderr_buffer, _IOLBF, sizeof g_stderr_buffer);
    hx_keymap_set_log(write_line, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
    use_parent_console();
#endif
    write_messages_by_line();
    // X11 gets the UTF-8 title (its em dash) only when the C library's
    // character type is UTF-8; in the default "C" locale SDL falls back to a
    // Latin-1 title that window managers show garbled.
    setlocale(LC_CTYPE, "C.UTF-8");
    return editor_main(argc, argv);
}
