// Feeds arbitrary bytes to the config reader as a file, then checks that
// whatever it loaded survives a save and a second load unchanged: the writer
// must only produce lines the reader takes back. On the way, a save over the
// file keeps it as a backup, byte for byte, exactly when it would drop
// something (the file is not what the writer writes for what was read); a
// file read as UTF-16 gives action names of valid UTF-8; and the lookups
// answer what scanning the loaded entries answers.
#include "hx_keymap.h"
#include "lookup_scan.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Loaded {
    std::string action;
    SDL_Keycode sdl_key;
    uint16_t key_val;
    uint16_t spec_off;
    bool operator==(const Loaded& o) const
    {
        return action == o.action && sdl_key == o.sdl_key && key_val == o.key_val && spec_off == o.spec_off;
    }
};

std::vector<Loaded> snapshot()
{
    size_t count = 0;
    const KeyMapEntry* entries = hx_keymap_entries(&count);
    std::vector<Loaded> out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back({entries[i].action, entries[i].sdl_key, entries[i].key_val, entries[i].spec_off});
    }
    return out;
}

// Whether `s` is UTF-8 as the standard defines it: no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool valid_utf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t c = n == 1 ? b : b & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + k]);
            if ((cont >> 6) != 0x2) return false;
            c = (c << 6) | (cont & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
        i += n;
    }
    return true;
}

std::string read_all(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) abort();
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
    return out;
}

std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_dir.empty()) {
        // tmpfs where there is one: every save syncs its file to disk.
        char shm[] = "/dev/shm/hx_fuzz_XXXXXX";
        char tmp[] = "/tmp/hx_fuzz_XXXXXX";
        const char* tmpl = mkdtemp(shm) ? shm : mkdtemp(tmp);
        if (!tmpl) abort();
        g_dir = tmpl;
    }
    const std::string input = g_dir + "/input.cfg";
    const std::string saved = g_dir + "/saved.cfg";

    FILE* f = fopen(input.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();

    hx_keymap_load(input.c_str());
    const std::vector<Loaded> first = snapshot();
    if (hx_keymap_load_report().encoding != HX_KEYMAP_ENCODING_UTF8) {
        for (const Loaded& e : first) {
            if (!valid_utf8(e.action)) abort();
        }
    }
    const std::string wrong = lookup_scan::disagreement(lookup_scan::queries_of_store());
    if (!wrong.empty()) {
        fprintf(stderr, "%s\n", wrong.c_str());
        abort();
    }
    // what the writer makes of what was read: nothing, when the defaults
    // stand in for the file
    size_t count = 0;
    const KeyMapEntry* entries = hx_keymap_entries(&count);
    const HXKeymapLoadReport report = hx_keymap_load_report();
    unlink(saved.c_str());
    if (!hx_keymap_save(saved.c_str(), entries, report.defaults_used ? 0 : count)) abort();
    const std::string canonical = read_all(saved);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const bool drops = size > 0 && bytes != canonical;
    HXKeymapSaved kept{};
    if (!hx_keymap_save_over(input.c_str(), entries, count, report.text, report.text_size, 0, &kept)) abort();
    if (drops != (kept.backup != nullptr)) abort();
    if (kept.backup) {
        if (read_all(kept.backup) != bytes) abort();
        unlink(kept.backup);
    }
    unlink(saved.c_str());
    if (!hx_keymap_save(saved.c_str(), entries, count)) abort();
    hx_keymap_load(saved.c_str());
    if (snapshot() != first) abort();
    return 0;
}
