// The keymap library's side of the editor's end-to-end tests, so that the
// files the editor writes are checked against the library itself:
//   e2e_keymap_tool defaults PATH   writes the 46 built-in defaults to PATH,
//                                   byte for byte as the library saves them
//   e2e_keymap_tool dump PATH       loads PATH (the library reports how it
//                                   went on stderr) and prints one line per
//                                   entry: action, key token, key_val and
//                                   spec_off, separated by tabs
#include "hx_keymap.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s defaults|dump PATH\n", argv[0]);
        return 2;
    }
    const char* path = argv[2];
    if (std::strcmp(argv[1], "defaults") == 0) {
        size_t count = 0;
        const KeyMapEntry* entries = hx_keymap_entries(&count);
        return hx_keymap_save(path, entries, count) ? 0 : 1;
    }
    if (std::strcmp(argv[1], "dump") == 0) {
        hx_keymap_load(path);
        size_t count = 0;
        const KeyMapEntry* entries = hx_keymap_entries(&count);
        for (size_t i = 0; i < count; ++i) {
            const KeyMapEntry& e = entries[i];
            std::printf("%s\t%s\t%u\t%u\n", e.action, hx_keymap_sdl_key_token(e.sdl_key),
                        static_cast<unsigned>(e.key_val), static_cast<unsigned>(e.spec_off));
        }
        return 0;
    }
    std::fprintf(stderr, "%s: unknown command '%s'\n", argv[0], argv[1]);
    return 2;
}
