// Drives every path of the keymap library that allocates or frees, for a
// leak checker to watch: loads of a good file, a bad one, a missing one and
// a directory, saves that succeed and saves that fail, the lookups on each
// store. Exits 0 when the library answered as expected, 1 otherwise, so a
// run under valgrind or LeakSanitizer also proves the cycle really ran.
//
// Usage: load_save_cycle SCRATCH_DIR
#include "hx_keymap.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int g_failures = 0;

void check(bool ok, const char* what)
{
    if (ok) return;
    fprintf(stderr, "load_save_cycle: FAILED: %s\n", what);
    ++g_failures;
}

void write_text(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return;
    fputs(text.c_str(), f);
    fclose(f);
}

size_t store_size()
{
    size_t count = 0;
    hx_keymap_entries(&count);
    return count;
}

// The store's entries, with names of their own, for saving after the store
// has been replaced.
struct Snapshot {
    std::vector<std::string> names;
    std::vector<KeyMapEntry> entries;
};

Snapshot snapshot()
{
    Snapshot s;
    size_t count = 0;
    const KeyMapEntry* e = hx_keymap_entries(&count);
    s.names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        s.names.push_back(e[i].action);
        s.entries.push_back({s.names.back().c_str(), e[i].sdl_key, e[i].key_val, e[i].spec_off});
    }
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s SCRATCH_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string good = dir + "/good.cfg";
    const std::string copy = dir + "/copy.cfg";

    // accepted and rejected records, a comment and an over-long line
    write_text(good, "# keymap\nJUMP SPACE key=0x8000\nFIRE LCTRL key=0x4000 spec=0x10\nBAD NOSUCHKEY\nX y key=zz\n" +
                         std::string(HX_KEYMAP_MAX_LINE + 10, 'A') + " LEFT\nLONG_" +
                         std::string(HX_KEYMAP_MAX_ACTION + 1, 'B') + " RIGHT\n");
    for (int round = 0; round < 3; ++round) {
        hx_keymap_load(good.c_str());
        check(store_size() == 2, "the good file loads two entries");
        check(hx_keymap_action_to_sdl("FIRE") == SDLK_LCTRL, "FIRE is bound to LCTRL");

        Snapshot loaded = snapshot();
        check(hx_keymap_save(copy.c_str(), loaded.entries.data(), loaded.entries.size()), "saving a copy");
        hx_keymap_load(copy.c_str());
        check(store_size() == 2, "the copy loads back whole");

        hx_keymap_load_defaults();
        Snapshot defaults = snapshot();
        check(defaults.entries.size() == 46, "46 defaults");
        check(hx_keymap_save(copy.c_str(), defaults.entries.data(), defaults.entries.size()), "saving the defaults");
        hx_keymap_load(copy.c_str());
        check(store_size() == 46, "the defaults load back");

        hx_keymap_load((dir + "/missing.cfg").c_str());
        check(store_size() == 46, "a missing file gives the defaults");
        hx_keymap_load(dir.c_str());
        check(store_size() == 46, "a directory gives the defaults");
        check(!hx_keymap_save((dir + "/no/such/dir.cfg").c_str(), defaults.entries.data(), 1),
              "saving into a missing directory fails");
        check(!hx_keymap_save(dir.c_str(), defaults.entries.data(), 1), "saving onto a directory fails");

        uint16_t key_val = 0;
        check(hx_keymap_lookup_sdl(SDLK_LEFT, &key_val, nullptr) && key_val == 0x200, "LEFT looks up 0x200");
        check(hx_keymap_sdl_to_action(SDLK_LEFT) != nullptr, "LEFT has an action");
        check(hx_keymap_action_of_bit(0x200) != nullptr, "0x200 has an action");
    }
    return g_failures == 0 ? 0 : 1;
}
