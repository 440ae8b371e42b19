// The runtime's four lookups written as plain scans of the store's entries,
// in store order, and a check that the library's answers (from its index)
// are the same. Used by the lookup tests and by the load fuzzer, so it needs
// nothing but the library.
#pragma once

#include "hx_keymap.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace lookup_scan {

struct Merged {
    bool found = false;
    uint16_t key_val = 0;
    uint16_t spec_off = 0;
};

// Every entry of the key in store order: the first gives both values, later
// ones replace a value with a non-zero one only.
inline Merged lookup_sdl(const KeyMapEntry* e, size_t n, SDL_Keycode key)
{
    Merged m;
    for (size_t i = 0; i < n; ++i) {
        if (e[i].sdl_key != key) continue;
        if (!m.found) {
            m = {true, e[i].key_val, e[i].spec_off};
            continue;
        }
        if (e[i].key_val != 0) m.key_val = e[i].key_val;
        if (e[i].spec_off != 0) m.spec_off = e[i].spec_off;
    }
    return m;
}

inline const char* action_of_bit(const KeyMapEntry* e, size_t n, uint16_t bit)
{
    for (size_t i = 0; i < n; ++i) {
        if (e[i].key_val == bit && e[i].spec_off == 0) return e[i].action;
    }
    return nullptr;
}

inline const char* sdl_to_action(const KeyMapEntry* e, size_t n, SDL_Keycode key)
{
    for (size_t i = 0; i < n; ++i) {
        if (e[i].sdl_key == key) return e[i].action;
    }
    return nullptr;
}

// The key of the first entry named `name`; false when none is.
inline bool action_key(const KeyMapEntry* e, size_t n, const char* name, SDL_Keycode* key)
{
    for (size_t i = 0; i < n; ++i) {
        if (strcmp(e[i].action, name) == 0) {
            *key = e[i].sdl_key;
            return true;
        }
    }
    return false;
}

struct Queries {
    std::vector<SDL_Keycode> keys;
    std::vector<uint16_t> bits;
    std::vector<std::string> names;
};

// Every key, button word and name of the store, and beside them keys, words
// and names it holds in part or not at all: no key (0, -1), each single bit,
// a name's prefix, its extension, another case.
inline Queries queries_of_store()
{
    Queries q;
    size_t n = 0;
    const KeyMapEntry* e = hx_keymap_entries(&n);
    q.keys = {0, -1, 1, 0x40000000, 0x7FFFFFFF, SDLK_F13};
    for (unsigned b = 0; b < 16; ++b) q.bits.push_back(static_cast<uint16_t>(1u << b));
    q.bits.push_back(0);
    q.bits.push_back(0xFFFF);
    q.names = {"", "?", "a", "LEFT", "left", "ESC", "PGDN"};
    for (size_t i = 0; i < n; ++i) {
        q.keys.push_back(e[i].sdl_key);
        q.keys.push_back(e[i].sdl_key + 1);
        q.bits.push_back(e[i].key_val);
        q.bits.push_back(e[i].spec_off);
        const std::string name = e[i].action;
        q.names.push_back(name);
        q.names.push_back(name + "x");
        q.names.push_back(name.substr(0, name.size() / 2));
        std::string other_case = name;
        for (char& c : other_case) c = static_cast<char>(c ^ 0x20);
        q.names.push_back(other_case);
    }
    return q;
}

// The first query on which the library and the scans disagree, described;
// "" when they agree on all. `token_key`, when given, is what a name that no
// entry has reads as as a key token; without it such names are not checked.
inline std::string disagreement(const Queries& q, SDL_Keycode (*token_key)(const char*) = nullptr)
{
    size_t n = 0;
    const KeyMapEntry* e = hx_keymap_entries(&n);
    char what[160];
    for (const SDL_Keycode key : q.keys) {
        const Merged want = lookup_sdl(e, n, key);
        uint16_t value = 0xDEAD;
        uint16_t offset = 0xBEEF;
        const bool found = hx_keymap_lookup_sdl(key, &value, &offset);
        if (found != want.found || value != want.key_val || offset != want.spec_off) {
            snprintf(what, sizeof what, "lookup_sdl(0x%X): %d 0x%X 0x%X, scan: %d 0x%X 0x%X",
                     static_cast<unsigned>(key), found, value, offset, want.found, want.key_val, want.spec_off);
            return what;
        }
        if (hx_keymap_sdl_to_action(key) != sdl_to_action(e, n, key)) {
            snprintf(what, sizeof what, "sdl_to_action(0x%X) differs from the scan", static_cast<unsigned>(key));
            return what;
        }
    }
    for (const uint16_t bit : q.bits) {
        if (hx_keymap_action_of_bit(bit) != action_of_bit(e, n, bit)) {
            snprintf(what, sizeof what, "action_of_bit(0x%X) differs from the scan", bit);
            return what;
        }
    }
    for (const std::string& name : q.names) {
        SDL_Keycode want = 0;
        const bool in_store = action_key(e, n, name.c_str(), &want);
        if (!in_store && !token_key) continue;
        if (!in_store) want = token_key(name.c_str());
        const SDL_Keycode got = hx_keymap_action_to_sdl(name.c_str());
        if (got != want) {
            snprintf(what, sizeof what, "action_to_sdl(\"%.80s\"): 0x%X, scan: 0x%X", name.c_str(),
                     static_cast<unsigned>(got), static_cast<unsigned>(want));
            return what;
        }
    }
    return "";
}

}  // namespace lookup_scan
