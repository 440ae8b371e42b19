// Builds keymap entries from arbitrary bytes and saves them: the writer
// must refuse them or write a file that loads back as the same entries and
// saves again to the same bytes. A refused save must leave the file alone;
// one that goes through keeps the old file whole as a backup.
//
// Input, repeated until it runs out, one entry each time:
//   flags (1 byte)   bit 0: null action; bit 1: the key is the next 4 bytes
//                    (any keycode), else the next byte (an ASCII keycode)
//   key              1 or 4 bytes
//   key_val, spec_off  2 bytes each
//   name length (2 bytes, up to 5000), then the name's bytes (a NUL in
//   them ends the C string early)
#include "hx_keymap.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    bool take(void* out, size_t n)
    {
        if (size - pos < n) return false;
        memcpy(out, data + pos, n);
        pos += n;
        return true;
    }
};

std::vector<KeyMapEntry> entries_from(Reader& in, std::deque<std::string>& names)
{
    std::vector<KeyMapEntry> out;
    for (;;) {
        uint8_t flags = 0;
        if (!in.take(&flags, 1)) return out;
        KeyMapEntry e{};
        if (flags & 2) {
            int32_t key = 0;
            if (!in.take(&key, 4)) return out;
            e.sdl_key = key;
        } else {
            uint8_t key = 0;
            if (!in.take(&key, 1)) return out;
            e.sdl_key = key;
        }
        uint16_t length = 0;
        if (!in.take(&e.key_val, 2) || !in.take(&e.spec_off, 2) || !in.take(&length, 2)) return out;
        length %= 5001;
        if (in.size - in.pos < length) return out;
        names.emplace_back(reinterpret_cast<const char*>(in.data + in.pos), length);
        in.pos += length;
        e.action = (flags & 1) ? nullptr : names.back().c_str();
        out.push_back(e);
    }
}

std::string read_all(const std::string& path)
{
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    return bytes;
}

void write_all(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) abort();
}

std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_dir.empty()) {
        // tmpfs where there is one: every save syncs its file to disk.
        char shm[] = "/dev/shm/hx_fuzz_save_XXXXXX";
        char tmp[] = "/tmp/hx_fuzz_save_XXXXXX";
        const char* made = mkdtemp(shm) ? shm : mkdtemp(tmp);
        if (!made) abort();
        g_dir = made;
    }
    const std::string path = g_dir + "/saved.cfg";
    const std::string again = g_dir + "/again.cfg";
    const std::string before = "# the user's file\n";
    write_all(path, before);

    Reader in{data, size};
    std::deque<std::string> names;
    const std::vector<KeyMapEntry> entries = entries_from(in, names);
    HXKeymapSaved saved{};
    if (!hx_keymap_save_over(path.c_str(), entries.data(), entries.size(), nullptr, 0, 0, &saved)) {
        if (read_all(path) != before) abort();
        return 0;
    }
    // the old file, whose comment the save drops, is kept whole under a
    // name of its own
    if (!saved.backup || read_all(saved.backup) != before) abort();
    unlink(saved.backup);
    if (entries.empty()) return 0;  // the header alone reads as the defaults

    hx_keymap_load(path.c_str());
    // what the save says it wrote is what a load reads
    const HXKeymapLoadReport report = hx_keymap_load_report();
    if (!report.text || std::string(report.text, report.text_size) != std::string(saved.text, saved.text_size)) {
        abort();
    }
    size_t count = 0;
    const KeyMapEntry* loaded = hx_keymap_entries(&count);
    if (count != entries.size()) abort();
    for (size_t i = 0; i < count; ++i) {
        const char* want = entries[i].action ? entries[i].action : "?";
        if (strcmp(loaded[i].action, want) != 0 || loaded[i].sdl_key != entries[i].sdl_key ||
            loaded[i].key_val != entries[i].key_val || loaded[i].spec_off != entries[i].spec_off) {
            abort();
        }
    }
    unlink(again.c_str());  // a save over the last run's would keep it as a backup
    if (!hx_keymap_save(again.c_str(), loaded, count) || read_all(again) != read_all(path)) abort();
    return 0;
}
