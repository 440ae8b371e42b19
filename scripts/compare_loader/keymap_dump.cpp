// Loads each file named on the command line in turn and prints what the
// keymap library made of it: the entries in store order, with each entry's
// action name written as the index of the first entry that holds the very
// same pointer (so that names shared by pointer show as such), then the
// load's diagnostics, which reach this program on the standard error
// stream. scripts/compare_loader.sh builds it against two revisions of the
// library and compares their output; it uses only the functions every
// revision has.
#include "hx_keymap.h"

#include <unistd.h>

#include <cstdio>
#include <map>

int main(int argc, char** argv)
{
    // the diagnostics go to the same stream as the entries, in order
    dup2(STDOUT_FILENO, STDERR_FILENO);
    for (int i = 1; i < argc; ++i) {
        printf("== %s\n", argv[i]);
        fflush(stdout);
        hx_keymap_load(argv[i]);
        size_t count = 0;
        const KeyMapEntry* entries = hx_keymap_entries(&count);
        std::map<const char*, size_t> first_holder;
        for (size_t j = 0; j < count; ++j) {
            const KeyMapEntry& e = entries[j];
            const size_t holder = first_holder.emplace(e.action, j).first->second;
            printf("%zu\t%s\t%d\t%u\t%u\n", holder, e.action, static_cast<int>(e.sdl_key),
                   static_cast<unsigned>(e.key_val), static_cast<unsigned>(e.spec_off));
        }
    }
    return 0;
}
