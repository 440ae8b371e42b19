// Helpers shared by the keymap tests, beside the general ones of
// tests/support/test_support.h: loads in this process or in a child, the
// fresh-process probe, and the known key names and defaults written out
// independently of the library.
#pragma once

#include "hx_keymap.h"
#include "support/test_support.h"

#include <SDL_keycode.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace keymap_test {

using test_support::as_saved;
using test_support::ChildResult;
using test_support::read_file;
using test_support::run_in_child;
using test_support::run_unprivileged;
using test_support::split_lines;
using test_support::StderrCapture;
using test_support::TempDir;
#ifdef _WIN32
using test_support::WorkingDirectory;
#endif
using test_support::write_file;

// A store entry by value, so that it outlives the store's next load.
struct Entry {
    std::string action;
    SDL_Keycode key = 0;
    uint16_t key_val = 0;
    uint16_t spec_off = 0;
    bool operator==(const Entry& o) const
    {
        return action == o.action && key == o.key && key_val == o.key_val && spec_off == o.spec_off;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, " key=0x%X key_val=0x%X spec_off=0x%X}", static_cast<unsigned>(e.key), e.key_val,
                  e.spec_off);
    return os << "{\""
              << (e.action.size() > 64 ? e.action.substr(0, 64) + "...(" + std::to_string(e.action.size()) + ")"
                                       : e.action)
              << "\"" << buf;
}

inline std::vector<Entry> store_entries()
{
    size_t n = 0;
    const KeyMapEntry* p = hx_keymap_entries(&n);
    std::vector<Entry> out;
    for (size_t i = 0; p && i < n; ++i)
        out.push_back({p[i].action ? p[i].action : "<null>", p[i].sdl_key, p[i].key_val, p[i].spec_off});
    return out;
}

// What one hx_keymap_load printed and left in the store.
struct Load {
    std::string err;
    std::vector<Entry> entries;
};

inline Load load(const char* path)
{
    Load l;
    {
        StderrCapture cap;
        hx_keymap_load(path);
        l.err = cap.text();
    }
    l.entries = store_entries();
    return l;
}

inline Load load(const std::string& path)
{
    return load(path.c_str());
}

// Flat encoding of a Load, to carry it out of a child process.
inline std::string encode(const Load& l)
{
    std::string out;
    auto put = [&out](const std::string& s) { out += std::to_string(s.size()) + ":" + s; };
    put(l.err);
    for (const Entry& e : l.entries) {
        put(e.action);
        put(std::to_string(e.key) + " " + std::to_string(e.key_val) + " " + std::to_string(e.spec_off));
    }
    return out;
}

inline Load decode(const std::string& in)
{
    size_t pos = 0;
    auto get = [&]() {
        size_t colon = in.find(':', pos);
        size_t len = std::stoul(in.substr(pos, colon - pos));
        std::string s = in.substr(colon + 1, len);
        pos = colon + 1 + len;
        return s;
    };
    Load l;
    if (in.empty()) return l;
    l.err = get();
    while (pos < in.size()) {
        Entry e;
        e.action = get();
        std::istringstream nums(get());
        long key = 0;
        unsigned kv = 0, so = 0;
        nums >> key >> kv >> so;
        e.key = static_cast<SDL_Keycode>(key);
        e.key_val = static_cast<uint16_t>(kv);
        e.spec_off = static_cast<uint16_t>(so);
        l.entries.push_back(e);
    }
    return l;
}

// Loads `path` in a forked child after `setup` (a chdir, say) succeeded;
// `why` receives a failed setup's or the child's trouble and is empty when
// all went well.
inline Load load_in_child(const std::function<std::string()>& setup, const char* path, std::string* why)
{
    std::string p = path ? path : "";
    bool null_path = path == nullptr;
    ChildResult r = run_in_child([&]() -> std::string {
        std::string trouble = setup();
        if (!trouble.empty()) return "!" + trouble;
        return "=" + encode(load(null_path ? nullptr : p.c_str()));
    });
    why->clear();
    if (!r.ok) {
        *why = r.how;
        return {};
    }
    if (r.payload.empty() || r.payload[0] == '!') {
        *why = r.payload.empty() ? "child said nothing" : r.payload.substr(1);
        return {};
    }
    return decode(r.payload.substr(1));
}

struct KeyName {
    const char* name;
    SDL_Keycode key;
};

// The names keys go by in the config file, in the order the library must
// search them (ESCAPE before ESC and DELETE before DEL are what it writes).
inline const KeyName kKeyNames[] = {
    {"LEFT", SDLK_LEFT},
    {"RIGHT", SDLK_RIGHT},
    {"UP", SDLK_UP},
    {"DOWN", SDLK_DOWN},
    {"SPACE", SDLK_SPACE},
    {"RETURN", SDLK_RETURN},
    {"TAB", SDLK_TAB},
    {"ESCAPE", SDLK_ESCAPE},
    {"ESC", SDLK_ESCAPE},
    {"DELETE", SDLK_DELETE},
    {"DEL", SDLK_DELETE},
    {"LCTRL", SDLK_LCTRL},
    {"RCTRL", SDLK_RCTRL},
    {"LALT", SDLK_LALT},
    {"RALT", SDLK_RALT},
    {"LSHIFT", SDLK_LSHIFT},
    {"RSHIFT", SDLK_RSHIFT},
    {"BACKSPACE", SDLK_BACKSPACE},
    {"F1", SDLK_F1},
    {"F2", SDLK_F2},
    {"F3", SDLK_F3},
    {"F4", SDLK_F4},
    {"F5", SDLK_F5},
    {"F6", SDLK_F6},
    {"F7", SDLK_F7},
    {"F8", SDLK_F8},
    {"F9", SDLK_F9},
    {"F10", SDLK_F10},
    {"F11", SDLK_F11},
    {"F12", SDLK_F12},
    {"KP_0", SDLK_KP_0},
    {"KP_1", SDLK_KP_1},
    {"KP_2", SDLK_KP_2},
    {"KP_3", SDLK_KP_3},
    {"KP_4", SDLK_KP_4},
    {"KP_5", SDLK_KP_5},
    {"KP_6", SDLK_KP_6},
    {"KP_7", SDLK_KP_7},
    {"KP_8", SDLK_KP_8},
    {"KP_9", SDLK_KP_9},
    {"KP_ENTER", SDLK_KP_ENTER},
    {"KP_PLUS", SDLK_KP_PLUS},
    {"KP_MINUS", SDLK_KP_MINUS},
    {"KP_MULTIPLY", SDLK_KP_MULTIPLY},
    {"KP_DIVIDE", SDLK_KP_DIVIDE},
    {"KP_PERIOD", SDLK_KP_PERIOD},
    {"HOME", SDLK_HOME},
    {"END", SDLK_END},
    {"PGUP", SDLK_PAGEUP},
    {"PGDN", SDLK_PAGEDOWN},
    {"INSERT", SDLK_INSERT},
    {"CAPSLOCK", SDLK_CAPSLOCK},
};

// The key a config-file token stands for, by the table above and the
// one-character rule; 0 when it stands for none.
inline SDL_Keycode key_of_token(const std::string& tok)
{
    for (const KeyName& k : kKeyNames)
        if (SDL_strcasecmp(k.name, tok.c_str()) == 0) return k.key;
    if (tok.size() == 1) {
        char c = tok[0];
        if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
    }
    return 0;
}

// The built-in keymap, row for row.
inline const std::vector<Entry>& builtin_defaults()
{
    static const std::vector<Entry> rows = {
        {"LEFT", SDLK_LEFT, 0x0200, 0},
        {"RIGHT", SDLK_RIGHT, 0x0100, 0},
        {"UP", SDLK_UP, 0x0800, 0},
        {"DOWN", SDLK_DOWN, 0x0400, 0},
        {"TAB", SDLK_TAB, 0x2000, 0},
        {"SPACE", SDLK_SPACE, 0x8000, 0},
        {"RETURN", SDLK_RETURN, 0x8000, 0},
        {"E", 'e', 0x0040, 0},
        {"S", 's', 0x0080, 0x918B},
        {"D", 'd', 0x4000, 0},
        {"F", 'f', 0x8000, 0},
        {"LCTRL", SDLK_LCTRL, 0x0020, 0x9189},
        {"RCTRL", SDLK_RCTRL, 0x0020, 0x9189},
        {"LALT", SDLK_LALT, 0, 0x91A4},
        {"RALT", SDLK_RALT, 0, 0x91A4},
        {"ESC", SDLK_ESCAPE, 0x1000, 0},
        {"M", 'm', 0, 0x919E},
        {"X", 'x', 0, 0x9199},
        {"F10", SDLK_F10, 0, 0x91B0},
        {"DEL", SDLK_DELETE, 0, 0x91BF},
        {"Q", 'q', 0, 0x917C},
        {"R", 'r', 0, 0x917F},
        {"Y", 'y', 0, 0x9181},
        {"A", 'a', 0, 0x918A},
        {"N", 'n', 0, 0x919D},
        {"F4", SDLK_F4, 0, 0x91AA},
        {"F5", SDLK_F5, 0, 0x91AB},
        {"F6", SDLK_F6, 0, 0x91AC},
        {"1", '1', 0x0001, 0x916E},
        {"2", '2', 0x0002, 0x916F},
        {"3", '3', 0x0004, 0x9170},
        {"F12", SDLK_F12, 0, 0},
        {"KP8", SDLK_KP_8, 0x0800, 0},
        {"KP2", SDLK_KP_2, 0x0400, 0},
        {"KP5", SDLK_KP_5, 0x0400, 0},
        {"KP4", SDLK_KP_4, 0x0200, 0},
        {"KP6", SDLK_KP_6, 0x0100, 0},
        {"KPPLUS", SDLK_KP_PLUS, 0x8000, 0},
        {"KP7", SDLK_KP_7, 0x0020, 0},
        {"HOME", SDLK_HOME, 0x0020, 0},
        {"KP0", SDLK_KP_0, 0x0010, 0},
        {"KP9", SDLK_KP_9, 0x0010, 0},
        {"INS", SDLK_INSERT, 0x0010, 0},
        {"PGUP", SDLK_PAGEUP, 0x0010, 0},
        {"P", 'p', 0x1000, 0},
        {"CAPSLOCK", SDLK_CAPSLOCK, 0x2000, 0},
    };
    return rows;
}

// Runs the fresh-process probe (a separate executable whose store starts
// empty) with `args`, collecting its two output streams.
struct ProbeResult {
    bool ok = false;
    std::string how;
    std::string out;
    std::string err;
};

#ifdef _WIN32
// Windows has no fork: the probe's streams are the files only while it
// runs, with this process's own put back after.
inline ProbeResult run_probe(const std::vector<std::string>& args)
{
    TempDir io;
    const std::string out_path = io.file("out"), err_path = io.file("err");
    std::fflush(nullptr);
    const int out = _open(out_path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    const int err = _open(err_path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    const int saved_out = _dup(1), saved_err = _dup(2);
    if (out < 0 || err < 0 || saved_out < 0 || saved_err < 0 || _dup2(out, 1) < 0 || _dup2(err, 2) < 0) {
        std::perror("probe streams");
        std::abort();
    }
    // spawn hands the arguments to the new process's command line as they
    // are: quote the ones that would split there
    std::vector<std::string> quoted{"\"" HX_KEYMAP_PROBE "\""};
    for (const std::string& a : args)
        quoted.push_back(a.find_first_of(" \t") == std::string::npos ? a : "\"" + a + "\"");
    std::vector<const char*> argv;
    for (const std::string& a : quoted) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // Wine now and then fails to start a program at all (-1, the probe never
    // ran); a probe that ran and failed says so by its status, so only the
    // first is tried again
    intptr_t status = _spawnv(_P_WAIT, HX_KEYMAP_PROBE, argv.data());
    if (status == -1) status = _spawnv(_P_WAIT, HX_KEYMAP_PROBE, argv.data());
    const int spawn_error = errno;
    _dup2(saved_out, 1);
    _dup2(saved_err, 2);
    for (int fd : {out, err, saved_out, saved_err}) _close(fd);
    ProbeResult r;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    r.ok = status == 0;
    if (!r.ok) r.how = "probe exited with status " + std::to_string(status);
    if (status == -1) r.how += " (could not be started, twice: " + std::string(std::strerror(spawn_error)) + ")";
    return r;
}
#else
inline ProbeResult run_probe(const std::vector<std::string>& args)
{
    TempDir io;
    const std::string out_path = io.file("out"), err_path = io.file("err");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(120);
        // Freed memory that AddressSanitizer holds back would count as
        // resident; without the quarantine the peak shows the reader's own.
        std::string asan = "quarantine_size_mb=0";
        if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        std::vector<char*> argv;
        std::string exe = HX_KEYMAP_PROBE;
        argv.push_back(exe.data());
        std::vector<std::string> copies(args);
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(121);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ProbeResult r;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!r.ok)
        r.how = WIFEXITED(status) ? "probe exited with status " + std::to_string(WEXITSTATUS(status))
                                  : "probe killed by signal " + std::to_string(WTERMSIG(status));
    return r;
}
#endif

}  // namespace keymap_test
