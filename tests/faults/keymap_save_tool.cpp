// Saves a keymap of COUNT entries named TAG_0, TAG_1, ... to PATH, so that
// a test can run one save as a process of its own: under strace, which
// kills it at a chosen system call, or beside other processes.
//
// Usage: keymap_save_tool PATH COUNT TAG    exits 0 once the save succeeded
#include "hx_keymap.h"

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    std::deque<std::string> names;
    std::vector<KeyMapEntry> entries;
    for (long i = 0; i < std::atol(argv[2]); ++i) {
        names.push_back(std::string(argv[3]) + "_" + std::to_string(i));
        entries.push_back({names.back().c_str(), 'a', 0x8000, 0});
    }
    return hx_keymap_save(argv[1], entries.data(), entries.size()) ? 0 : 1;
}
