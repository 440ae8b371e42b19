// A fresh process for the keymap tests: the store starts empty only here,
// since every test process has long filled it. Runs one probe named on the
// command line and prints its results on the standard output stream; what
// the library prints goes to the standard error stream untouched.
#include "hx_keymap.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Peak resident memory of this process in KiB, as the kernel counts it for
// the current address space (getrusage would also count the parent's peak,
// which a child inherits across fork and exec).
long peak_rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "VmHWM:\t") == 0 || line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
    return -1;
}

void print_entries()
{
    size_t n = 0;
    const KeyMapEntry* e = hx_keymap_entries(&n);
    std::printf("count %zu\n", n);
    for (size_t i = 0; e && i < n; ++i)
        std::printf("%s %" PRId32 " %u %u\n", e[i].action, static_cast<int32_t>(e[i].sdl_key), e[i].key_val,
                    e[i].spec_off);
}

const char* or_null(const char* s)
{
    return s ? s : "(null)";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const char* probe = argv[1];
    if (std::strcmp(probe, "entries") == 0) {
        print_entries();
    } else if (std::strcmp(probe, "entries-null-count") == 0) {
        const KeyMapEntry* e = hx_keymap_entries(nullptr);
        std::printf("%s\n", e ? "entries" : "null");
        print_entries();
    } else if (std::strcmp(probe, "lookup_sdl") == 0) {
        uint16_t v = 0xDEAD, o = 0xBEEF;
        bool found = hx_keymap_lookup_sdl('s', &v, &o);
        std::printf("%d 0x%X 0x%X\n", found, v, o);
        print_entries();
    } else if (std::strcmp(probe, "action_of_bit") == 0) {
        std::printf("%s\n", or_null(hx_keymap_action_of_bit(0x0020)));
        print_entries();
    } else if (std::strcmp(probe, "sdl_to_action") == 0) {
        std::printf("%s\n", or_null(hx_keymap_sdl_to_action(SDLK_ESCAPE)));
        print_entries();
    } else if (std::strcmp(probe, "action_to_sdl") == 0) {
        // "KP8" is not a key token, so only the filled store can answer it.
        std::printf("0x%" PRIX32 "\n", static_cast<uint32_t>(hx_keymap_action_to_sdl("KP8")));
        print_entries();
    } else if (std::strcmp(probe, "load-peak") == 0 && argc == 3) {
        long before = peak_rss_kib();
        hx_keymap_load(argv[2]);
        long after = peak_rss_kib();
        size_t n = 0;
        hx_keymap_entries(&n);
        std::printf("%ld %ld %zu\n", before, after, n);
    } else {
        return 2;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
