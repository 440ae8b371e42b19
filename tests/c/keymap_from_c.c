/* The keymap library called from C, as a C game or another language's
 * foreign function interface calls it: the header compiles as C, and every
 * function links by its plain name. Saves a keymap, adds an over-long line,
 * loads it back, and checks the library's version, the entries, the
 * report, the lookups, the saved header and the messages byte for byte (the
 * em dash as UTF-8, whatever the compiler's execution character set). Works
 * in the current directory. Built in the build tree and against the
 * installed libraries (tests/install). */
#include <halcyra/hx_keymap.h>

#include <SDL_keycode.h>

#include <stdio.h>
#include <string.h>

#define KEYMAP "keymap_from_c.cfg"

static int g_failures = 0;
static char g_log[1024];

/* Appends each diagnostic of the library to g_log. */
static void keep_line(void* user, const char* line)
{
    (void)user;
    strncat(g_log, line, sizeof g_log - strlen(g_log) - 1);
}

static void check(bool ok, const char* what)
{
    if (ok) return;
    fprintf(stderr, "keymap_from_c: %s\n", what);
    ++g_failures;
}

/* Whether the keymap's first line is `want`. */
static bool first_line_is(const char* want)
{
    char line[128] = "";
    FILE* f = fopen(KEYMAP, "rb");
    if (!f) return false;
    const bool read = fgets(line, sizeof line, f) != NULL;
    fclose(f);
    return read && strcmp(line, want) == 0;
}

/* Appends a line of HX_KEYMAP_MAX_LINE + 1 characters to the keymap. */
static bool append_overlong_line(void)
{
    FILE* f = fopen(KEYMAP, "ab");
    if (!f) return false;
    for (size_t i = 0; i <= HX_KEYMAP_MAX_LINE; ++i) fputc('x', f);
    fputc('\n', f);
    return fclose(f) == 0;
}

int main(void)
{
    const KeyMapEntry saved[] = {
        {"JUMP", SDLK_SPACE, 0x1, 0},
        {"MENU", SDLK_F1, 0, 0x918B},
    };
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", HX_KEYMAP_VERSION_MAJOR, HX_KEYMAP_VERSION_MINOR,
             HX_KEYMAP_VERSION_PATCH);
    check(strcmp(hx_keymap_version(), version) == 0, "the library's version is not its header's");

    hx_keymap_set_log(keep_line, NULL);
    check(hx_keymap_save(KEYMAP, saved, 2), "the save failed");
    check(first_line_is("# Halcyra \xE2\x80\x94 runtime keymap config.\n") ||
              first_line_is("# Halcyra \xE2\x80\x94 runtime keymap config.\r\n"),
          "the saved header differs");
    check(append_overlong_line(), "cannot append to the keymap");

    /* six header lines and two entries come before the long line */
    hx_keymap_load(KEYMAP);
    check(strcmp(g_log, "hx_keymap: line 9 of '" KEYMAP "' is longer than 8192 characters \xE2\x80\x94 skipped\n"
                        "hx_keymap: loaded 2 entries from '" KEYMAP "' (1 skipped)\n") == 0,
          "the load's messages differ");
    const HXKeymapLoadReport report = hx_keymap_load_report();
    check(report.file == HX_KEYMAP_FILE_READ && report.loaded == 2 && report.skipped == 1 && !report.defaults_used,
          "the load report differs");

    size_t count = 0;
    const KeyMapEntry* entries = hx_keymap_entries(&count);
    check(count == 2 && strcmp(entries[1].action, "MENU") == 0 && entries[1].sdl_key == SDLK_F1 &&
              entries[1].key_val == 0 && entries[1].spec_off == 0x918B,
          "the entries loaded differ from those saved");
    uint16_t key_val = 0;
    uint16_t spec_off = 7;
    check(hx_keymap_lookup_sdl(SDLK_SPACE, &key_val, &spec_off) && key_val == 0x1 && spec_off == 0,
          "SPACE does not look up JUMP's values");
    check(strcmp(hx_keymap_sdl_to_action(SDLK_F1), "MENU") == 0, "F1 is not MENU's key");
    check(hx_keymap_action_to_sdl("PGDN") == SDLK_PAGEDOWN, "PGDN is not read as a key token");

    remove(KEYMAP);
    if (g_failures) fprintf(stderr, "keymap_from_c: the library logged:\n%s", g_log);
    return g_failures == 0 ? 0 : 1;
}
