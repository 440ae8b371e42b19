#include "hx_save.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr char kTempPrefix[] = ".hx_keymap_save-";
constexpr char kOldBytesPrefix[] = ".hx_keymap_old-";

// Names tried for a backup: a directory holding more has other trouble.
constexpr int MAX_BACKUPS = 10000;

// The bytes of a copy go through a fixed buffer, whatever the file's size.
constexpr size_t COPY_BLOCK = size_t{64} * 1024;

// A file being made under a temporary name (`name`, "" once it has its
// final one); removed when the save gives up on it.
struct NewFile {
    HXFileHeld open;
    std::string name;
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile()
    {
        HXFileError ignored;
        if (open.f && !name.empty()) hx_file_remove(name, &ignored);
    }
    bool rename(const std::string& to, bool replace, HXFileError* e)
    {
        if (!hx_file_rename(name, to, replace, e)) return false;
        name.clear();
        return true;
    }
};

bool create_temp(const std::string& dir, unsigned mode, NewFile* out, HXFileError* e)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        out->name = dir + kTempPrefix + std::to_string(hx_file_process_id()) + "-" + std::to_string(attempt);
        out->open.f = hx_file_create(out->name, mode, e);
        if (out->open.f || e->kind != HX_FILE_EXISTS) break;
    }
    return out->open.f != nullptr;
}

// Copies `from`'s bytes into `to`, which ends as long as `from`: runs of
// data go through a fixed buffer, holes stay holes.
bool copy_bytes(HXFile* from, HXFile* to, HXFileError* e)
{
    HXFileInfo info;
    if (!hx_file_info(from, &info)) {
        e->reason = "cannot tell the file's size";
        return false;
    }
    std::vector<char> buf(COPY_BLOCK);
    uint64_t start = 0;
    uint64_t end = 0;
    for (uint64_t at = 0; hx_file_next_data(from, at, info.size, &start, &end); at = end) {
        for (uint64_t p = start; p < end;) {
            size_t got = 0;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - p));
            if (!hx_file_read_at(from, p, buf.data(), want, &got, e) || !hx_file_write_at(to, p, buf.data(), got, e)) {
                return false;
            }
            if (got == 0) break;  // the file got shorter meanwhile
            p += got;
        }
    }
    return hx_file_resize(to, info.size, e);
}

// Whether the files at `a` and `b` hold the same bytes, read through a
// fixed buffer each, without a lock: the caller may hold one.
bool same_bytes(const std::string& a, const std::string& b)
{
    HXFileError e;
    HXFileHeld fa{hx_file_open(a, false, &e)};
    HXFileHeld fb{hx_file_open(b, false, &e)};
    HXFileInfo ia;
    HXFileInfo ib;
    if (!fa.f || !fb.f || !hx_file_info(fa.f, &ia) || !hx_file_info(fb.f, &ib) || ia.size != ib.size) return false;
    std::vector<char> x(COPY_BLOCK);
    std::vector<char> y(COPY_BLOCK);
    for (uint64_t at = 0; at < ia.size;) {
        size_t gx = 0;
        size_t gy = 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(COPY_BLOCK, ia.size - at));
        if (!hx_file_read_at(fa.f, at, x.data(), want, &gx, &e) ||
            !hx_file_read_at(fb.f, at, y.data(), want, &gy, &e) || gx != gy || gx == 0 ||
            memcmp(x.data(), y.data(), gx) != 0) {
            return false;
        }
        at += gx;
    }
    return true;
}

// Gives the file at `from` the first free name of `target`.bak,
// `target`.bak.1, `target`.bak.2, ..., never replacing one; sets *name to
// it, or to "" when there is none.
bool take_backup_name(const std::string& from, const std::string& target, std::string* name, HXFileError* e)
{
    const std::string base = target + ".bak";
    for (int n = 0; n < MAX_BACKUPS; ++n) {
        *name = n == 0 ? base : base + "." + std::to_string(n);
        if (hx_file_rename(from, *name, false, e)) return true;
        if (e->kind != HX_FILE_EXISTS) break;
    }
    if (e->kind == HX_FILE_EXISTS) e->reason = "no free backup name up to " + *name;
    name->clear();
    return false;
}

// Where an in-place save into the file keeps its old bytes: in `dir`, named
// from the file's identity, so that every hard link of it there finds it.
std::string leftover_name(const std::string& dir, const HXFileInfo& file)
{
    char id[40];
    snprintf(id, sizeof id, "%llx-%llx", static_cast<unsigned long long>(file.device),
             static_cast<unsigned long long>(file.inode));
    return dir + kOldBytesPrefix + id;
}

// Whether what stands at a leftover's name is one a save of the library
// made: nobody else can make a file owned by the file's owner or by us.
bool is_ours(const HXFileInfo& copy, const HXFileInfo& file)
{
    return copy.regular && (copy.owner == file.owner || copy.owner == hx_file_user());
}

// One save, its names and what it says on failure.
struct Save {
    const char* path;  // as the caller gave it
    std::string target;
    std::string dir;
    HXSaveOutcome* out;

    bool fail(const std::string& what, const HXFileError& e)
    {
        out->why.push_back(what + " '" + path + "': " + e.reason);
        return false;
    }
    // the system's reason in a line of its own, then the closing line
    bool cannot_open(const std::string& reason)
    {
        out->why.push_back("'" + std::string(path) + "': " + reason);
        out->why.push_back("cannot open '" + std::string(path) + "' for writing");
        return false;
    }
};

// Keeps the file as it is on the disk as a numbered backup.
bool keep_backup(Save& s, HXFile* old, const HXFileInfo& info)
{
    NewFile temp;
    HXFileError e;
    if (!create_temp(s.dir, info.mode & 0777, &temp, &e) || !copy_bytes(old, temp.open.f, &e) ||
        !hx_file_flush(temp.open.f, &e) || !take_backup_name(temp.name, s.target, &s.out->backup, &e)) {
        s.out->backup_failed = true;
        return s.fail("cannot keep a backup of", e);
    }
    temp.name.clear();
    return true;
}

// Turns the old bytes that a cut-short save into the file left beside it
// into a numbered backup, so that nothing reuses, replaces or drops them;
// a copy of what the file still holds goes. Something else at that name,
// another user's, stops the save: its old bytes would have nowhere to go.
bool keep_leftover(Save& s, const HXFileInfo& info)
{
    const std::string copy = leftover_name(s.dir, info);
    HXFileInfo there;
    HXFileError e;
    if (!hx_file_stat(copy, &there, &e)) return e.kind == HX_FILE_MISSING || s.fail("cannot write", e);
    if (!is_ours(there, info)) {
        e.reason = "'" + copy + "', where its old bytes would be kept, is not this library's";
        return s.fail("cannot write", e);
    }
    if (same_bytes(copy, s.target)) return hx_file_remove(copy, &e) || s.fail("cannot write", e);
    return take_backup_name(copy, s.target, &s.out->recovered, &e) || s.fail("cannot write", e);
}

// Makes `f` hold exactly `bytes`, on the disk.
bool put(HXFile* f, const std::string& bytes, HXFileError* e)
{
    return hx_file_write_at(f, 0, bytes.data(), bytes.size(), e) && hx_file_resize(f, bytes.size(), e) &&
           hx_file_flush(f, e);
}

// Writes into the file itself. Its old bytes go first to a copy made fresh
// for this save, flushed and only then given its name, so that a crash
// midway leaves them whole beside the file; the copy goes once the new
// bytes are on the disk, and puts the old ones back when writing fails.
// Where the directory refuses new files there is no copy.
bool write_in_place(Save& s, HXFile* f, const HXFileInfo& info, const std::string& bytes)
{
    const std::string copy = leftover_name(s.dir, info);
    NewFile temp;
    HXFileError e;
    if (!create_temp(s.dir, 0600, &temp, &e) && e.kind != HX_FILE_DENIED) return s.fail("cannot write", e);
    const bool kept = temp.open.f != nullptr;
    if (kept && (!copy_bytes(f, temp.open.f, &e) || !hx_file_flush(temp.open.f, &e) || !temp.rename(copy, false, &e))) {
        return s.fail("cannot write", e);
    }
    HXFileError ignored;
    if (!put(f, bytes, &e)) {
        // the copy stays wherever the old bytes could not be put back
        if (kept && copy_bytes(temp.open.f, f, &ignored) && hx_file_flush(f, &ignored)) {
            hx_file_remove(copy, &ignored);
        }
        return s.fail("cannot write", e);
    }
    if (kept) hx_file_remove(copy, &ignored);
    return true;
}

// A new file in the directory, flushed, renamed over the target. Falls
// back to writing in place where the new file cannot be made or cannot
// have the old one's owner and group. The old file is let go of before the
// rename: Windows does not rename over a file that is open.
bool write_new_file(Save& s, HXFileHeld& old_file, const HXFileInfo& info, const std::string& bytes)
{
    HXFile* old = old_file.f;
    NewFile temp;
    HXFileError e;
    if (!create_temp(s.dir, 0666, &temp, &e)) {
        if (old && e.kind == HX_FILE_DENIED) return write_in_place(s, old, info, bytes);
        return s.cannot_open(e.reason);
    }
    if (old && !hx_file_take_owner(temp.open.f, info)) return write_in_place(s, old, info, bytes);
    if (!hx_file_write_at(temp.open.f, 0, bytes.data(), bytes.size(), &e) || !hx_file_flush(temp.open.f, &e)) {
        return s.fail("cannot write", e);
    }
    if (old) hx_file_close(old);
    old_file.f = nullptr;
    return temp.rename(s.target, true, &e) || s.fail("cannot replace", e);
}

}  // namespace

bool hx_save_replace(const char* path, const std::string& bytes, bool keep_old, HXSaveOutcome* out)
{
    Save s{path, "", "", out};
    HXFileError e;
    if (!hx_file_resolve(path, &s.target, &e)) return s.fail("cannot resolve", e);
    s.dir = hx_file_directory(s.target);
    HXFileInfo info;
    const bool exists = hx_file_stat(s.target, &info, &e);
    if (!exists && e.kind != HX_FILE_MISSING) return s.cannot_open(e.reason);
    if (exists && !info.regular) return s.cannot_open("not a regular file");
    // what saves killed before renaming their new file left
    hx_file_remove_unlocked(s.dir, kTempPrefix);
    HXFileHeld old;
    if (exists) {
        // opened for writing also where a new file replaces it: a file the
        // user may not write is left alone, not got round by a rename
        old.f = hx_file_open(s.target, true, &e);
        if (!old.f) return s.cannot_open(e.reason);
        if (!hx_file_lock(old.f, true, &e)) {
            if (e.kind == HX_FILE_LOCKED) e.reason = "the file is locked by another program";
            return s.fail("cannot write", e);
        }
        hx_file_info(old.f, &info);  // the file now locked, whatever was at the name before
        if (!keep_leftover(s, info)) return false;
        if (keep_old && !keep_backup(s, old.f, info)) return false;
    }
    if (exists && info.links > 1) return write_in_place(s, old.f, info, bytes);
    return write_new_file(s, old, info, bytes);
}

std::string hx_save_leftover(const char* path, HXFile* f)
{
    std::string target;
    HXFileError e;
    HXFileInfo file;
    HXFileInfo copy;
    if (!hx_file_resolve(path, &target, &e) || !hx_file_info(f, &file)) return "";
    const std::string name = leftover_name(hx_file_directory(target), file);
    const bool found = hx_file_stat(name, &copy, &e) && is_ours(copy, file);
    return found && !same_bytes(name, target) ? name : "";
}
