#include "hx_save.h"

#include "hx_file.h"
#include "hx_keymap.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace hx_internal {

namespace {

constexpr int MAX_BACKUPS = 10000;  // names tried before a backup gives up

struct Held {
    File* f = nullptr;
    ~Held()
    {
        if (f) close(f);
    }
};

bool fail(SaveOutcome* out, SaveFailure why, const std::string& reason)
{
    out->failure = why;
    out->reason = reason;
    return false;
}

// Takes the save's lock: a new lock file, or one that a killed save left.
// Null with e->busy when another save held it for the whole wait, with
// another error when the directory takes no new file.
File* take_lock(const std::string& name, const FileInfo& file, FileError* e)
{
    File* f = nullptr;
    const bool done = within_lock_wait([&] {
        *e = {};
        f = create_locked(name, file.owner, file.group, e);
        if (f || !e->exists) return f || !e->busy;  // made, or no lock file can be made here
        *e = {};
        f = take_abandoned(name, file.owner, e);
        return f != nullptr;
    });
    if (!done) e->busy = true;
    return f;
}

std::string backup_name(const std::string& target, int n)
{
    return n == 0 ? target + ".bak" : target + ".bak." + std::to_string(n);
}

bool copy_into(File* from, File* to, FileError* e)
{
    char buf[64 * 1024];
    for (uint64_t at = 0;;) {
        size_t got = 0;
        if (!read_at(from, at, buf, sizeof buf, &got, e)) return false;
        if (got == 0) return true;
        if (!write_at(to, at, buf, got, e)) return false;
        at += got;
    }
}

// Keeps the old file under the first free backup name: a second name of the
// file itself where `by_link` and the file system has hard links, otherwise
// a flushed copy with its mode.
bool keep_backup(const std::string& target, File* old, const FileInfo& old_info, bool by_link, std::string* name,
                 FileError* e)
{
    for (int n = 0; n < MAX_BACKUPS; ++n) {
        *name = backup_name(target, n);
        *e = {};
        if (by_link && link_new(target, *name, e)) return true;
        if (by_link && !e->exists) by_link = false;  // no hard links here: copy
        if (e->exists) continue;
        Held copy;
        copy.f = create_locked(*name, -1, -1, e);
        if (!copy.f && e->exists) continue;
        if (!copy.f) return false;
        FileInfo like = old_info;
        like.owner = -1;
        if (copy_into(old, copy.f, e) && keep_attributes(copy.f, like, e) && flush(copy.f, e)) return true;
        remove(*name);
        return false;
    }
    e->reason = "no free backup name";
    return false;
}

// A backup name that is still a second name of the file itself was left by a
// save killed between the link and its rename: it holds nothing the file
// does not, and would make this save write in place, into it too.
void drop_stale_backup_links(const std::string& target, FileInfo* old_info)
{
    for (int n = 0; n < MAX_BACKUPS && old_info->links > 1; ++n) {
        FileError e;
        Held backup;
        backup.f = open_existing(backup_name(target, n), false, &e);
        if (!backup.f) return;
        FileInfo b;
        if (info(backup.f, &b) && same_file(b, *old_info) && remove(backup_name(target, n))) --old_info->links;
    }
}

// The rename path: the new bytes into the lock file, flushed, renamed over
// the file, whose handles are closed first (Windows renames over no open file).
bool replace_by_rename(const SaveRequest& rq, File* lock_file, const std::string& target, Held* old,
                       const FileInfo* old_info, const SaveDecision& d, SaveOutcome* out)
{
    FileError e;
    FileInfo like;
    if (old_info) {
        like = *old_info;
    } else {
        like.mode = new_file_mode();
    }
    // a lock taken over from a killed save still holds its bytes
    if (!write_at(lock_file, 0, rq.text->data(), rq.text->size(), &e) || !resize(lock_file, rq.text->size(), &e) ||
        !keep_attributes(lock_file, like, &e) || !flush(lock_file, &e)) {
        return fail(out, SaveFailure::WRITE, e.reason);
    }
    if (d.keep && old_info && !keep_backup(target, old->f, *old_info, true, &out->backup, &e)) {
        out->backup.clear();
        if (!rq.without_backup) return fail(out, SaveFailure::BACKUP, e.reason);
    }
    if (old->f) close(old->f);
    old->f = nullptr;
    if (!rename_over(lock_file, lock_path(target), target, &e)) {
        if (!out->backup.empty()) remove(out->backup);
        out->backup.clear();
        return fail(out, SaveFailure::WRITE, e.reason);
    }
    return true;
}

// Whether a new file has the owner and group of `old`: the lock was given
// them as it was made, where the system let it.
bool keeps_owner(File* lock_file, const FileInfo& old)
{
    FileInfo mine;
    return info(lock_file, &mine) && mine.owner == old.owner && mine.group == old.group;
}

// Writes the new bytes into the file itself, its old bytes kept in a flushed
// backup first (or, with `without_backup`, in memory only) and put back when
// a write fails.
bool replace_in_place(const SaveRequest& rq, const std::string& target, File* old, File* w, const FileInfo& old_info,
                      const OnDisk& disk, const SaveDecision& d, SaveOutcome* out)
{
    FileError e;
    if (!disk.whole) return fail(out, SaveFailure::WRITE, "the file is larger than a keymap can be");
    std::string copy;
    if (!keep_backup(target, old, old_info, false, &copy, &e)) {
        copy.clear();
        if (!rq.without_backup) return fail(out, SaveFailure::BACKUP, e.reason);
    }
    const std::string& text = *rq.text;
    if (write_at(w, 0, text.data(), text.size(), &e) && resize(w, text.size(), &e) && flush(w, &e)) {
        if (d.keep) {
            out->backup = copy;
        } else if (!copy.empty()) {
            remove(copy);
        }
        return true;
    }
    const std::string why = e.reason;
    const bool restored =
        write_at(w, 0, disk.bytes.data(), disk.bytes.size(), &e) && resize(w, disk.bytes.size(), &e) && flush(w, &e);
    if (restored && !copy.empty()) remove(copy);
    if (!restored) out->backup = copy;  // the old bytes are there, whole
    return fail(out, SaveFailure::WRITE, why);
}

// Past a file-size limit a write fails and the save says why; by default the
// signal that comes with it would end the process, and its unsaved edits.
void ignore_file_size_signal()
{
#ifdef SIGXFSZ
    struct sigaction now {};
    if (sigaction(SIGXFSZ, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) {
        now.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &now, nullptr);
    }
#endif
}

}  // namespace

std::string lock_path(const std::string& target)
{
    return target + ".lock";
}

bool within_lock_wait(const std::function<bool()>& attempt)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HX_KEYMAP_LOCK_WAIT_MS);
    while (!attempt()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {

// Saves over the file that `old` has open, under the lock (`lock_file`, or
// where the directory takes none, the file's own); *in_place says which way.
bool save_over_existing(const SaveRequest& rq, const std::string& target, File* lock_file, Held* old, SaveOutcome* out,
                        bool* in_place)
{
    FileError e;
    FileInfo old_info, named_info;
    bool same = false;  // the path still leads to the target
    if (Held named{open_existing(target, false, &e)}; named.f) {
        same = info(named.f, &named_info) && info(old->f, &old_info) && same_file(old_info, named_info);
    }
    if (!info(old->f, &old_info) || !old_info.regular) return fail(out, SaveFailure::OPEN, "not a regular file");
    if (!same) return fail(out, SaveFailure::WRITE, "the file was replaced while saving");
    Held writable{open_existing(target, true, &e)};
    if (!writable.f) return fail(out, SaveFailure::OPEN, e.reason);
    if (!lock_file && !within_lock_wait([&] {
            e = {};
            return lock(old->f, &e) || !e.busy;
        })) {
        return fail(out, SaveFailure::LOCKED, target);
    }
    OnDisk disk;
    if ((!lock_file && !e.reason.empty()) || !read_up_to(old->f, HX_KEYMAP_MAX_FILE, &disk.bytes, &e)) {
        return fail(out, SaveFailure::WRITE, e.reason);
    }
    disk.present = true;
    disk.whole = disk.bytes.size() <= HX_KEYMAP_MAX_FILE;
    const SaveDecision d = rq.decide(disk);
    out->changed = d.changed;
    if (d.changed && rq.unless_changed) return fail(out, SaveFailure::CHANGED, "");
    drop_stale_backup_links(target, &old_info);
    *in_place = !lock_file || old_info.links > 1 || !keeps_owner(lock_file, old_info);
    if (*in_place) return replace_in_place(rq, target, old->f, writable.f, old_info, disk, d, out);
    close(writable.f);
    writable.f = nullptr;
    return replace_by_rename(rq, lock_file, target, old, &old_info, d, out);
}

}  // namespace

bool save_file(const SaveRequest& rq, SaveOutcome* out)
{
    ignore_file_size_signal();
    const std::string path = rq.path;
    const std::string target = resolve_link(path);
    const std::string lock_name = lock_path(target);
    FileError e;
    FileInfo owner;  // whom the lock is given to, as the file is found now
    if (Held peek{open_existing(path, false, &e)}; peek.f) info(peek.f, &owner);
    Held lock_file;
    lock_file.f = take_lock(lock_name, owner, &e);
    if (!lock_file.f && e.busy) return fail(out, SaveFailure::LOCKED, lock_name);
    const std::string no_lock_reason = e.reason;  // the directory takes no new file

    bool ok = false;
    bool in_place = false;
    Held old{open_existing(path, false, &e)};
    if (old.f) {
        ok = save_over_existing(rq, target, lock_file.f, &old, out, &in_place);
    } else if (!e.missing) {
        fail(out, SaveFailure::OPEN, e.reason);
    } else if (!lock_file.f) {
        fail(out, SaveFailure::OPEN, no_lock_reason);
    } else {
        const SaveDecision d = rq.decide(OnDisk{});
        out->changed = d.changed;
        ok = replace_by_rename(rq, lock_file.f, target, &old, nullptr, d, out);
    }
    // a renamed lock file is the file now; any other is removed while held,
    // so that a save waiting for it finds the name free
    if (lock_file.f && !(ok && !in_place)) remove(lock_name);
    return ok;
}

}  // namespace hx_internal
