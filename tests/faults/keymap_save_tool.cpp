// Saves a keymap of COUNT entries named TAG_0, TAG_1, ... to PATH, so that
// a test can run one save as a process of its own: under strace, which
// kills it or fails or delays a chosen system call, or beside other
// processes. With "keep" the save is told it saw no file, so that whatever
// is there is kept as a numbered backup first. With "load" it loads PATH
// instead and prints the entries' names, one a line. Just before the save or
// the load it looks for a path no one has, which marks the start in a trace.
//
// Usage: keymap_save_tool PATH COUNT TAG [keep]    exits 0 once the save succeeded
//        keymap_save_tool load PATH                exits 0
#include "hx_keymap.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

// A path no one has, which strace shows as the save starts.
const char* const kSaveStarts = "/keymap_save_tool: the save starts here";

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "load") == 0) {
        access(kSaveStarts, F_OK);
        hx_keymap_load(argv[2]);
        size_t count = 0;
        const KeyMapEntry* e = hx_keymap_entries(&count);
        for (size_t i = 0; i < count; ++i) std::printf("%s\n", e[i].action);
        return 0;
    }
    if (argc != 4 && argc != 5) return 2;
    std::deque<std::string> names;
    std::vector<KeyMapEntry> entries;
    for (long i = 0; i < std::atol(argv[2]); ++i) {
        names.push_back(std::string(argv[3]) + "_" + std::to_string(i));
        entries.push_back({names.back().c_str(), 'a', 0x8000, 0});
    }
    const bool keep = argc == 5 && strcmp(argv[4], "keep") == 0;
    // a mark in a system-call trace: what follows is the save's own
    access(kSaveStarts, F_OK);
    return hx_keymap_save_over(argv[1], entries.data(), entries.size(), keep ? "" : nullptr, 0, 0, nullptr) ? 0 : 1;
}
