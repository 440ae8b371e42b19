// Saves a keymap of COUNT entries named TAG_0, TAG_1, ... to PATH, so that
// a test can run one save as a process of its own: under strace, which
// kills it at a chosen system call, or beside other processes. With "keep"
// it keeps the old file as a numbered backup first. Just before the save
// it looks for a path no one has, which marks the save's start in a trace.
//
// Usage: keymap_save_tool PATH COUNT TAG [keep]    exits 0 once the save succeeded
#include "hx_keymap.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

// A path no one has, which strace shows as the save starts.
const char* const kSaveStarts = "/keymap_save_tool: the save starts here";

int main(int argc, char** argv)
{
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
