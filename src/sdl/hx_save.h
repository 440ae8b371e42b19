// hx_save: how the keymap library replaces a file, written once over
// hx_file's primitives; hx_keymap.h states what it promises. Private to the
// library.
//
// As git does, one lock serializes saves: "TARGET.lock", created exclusively
// and held from the first look at the disk to the rename, holds the new
// bytes and is renamed over the file. As vim's backupcopy=auto does, where a
// rename would lose something the file is written in place instead, after
// its old bytes were kept in a flushed backup.
#pragma once

#include <functional>
#include <string>

namespace hx_internal {

// The file as the save found it under its lock.
struct OnDisk {
    bool present = false;
    bool whole = false;  // `bytes` is all of it (not past the reader's limit)
    std::string bytes;
};

// What the caller's rule makes of the file on the disk.
struct SaveDecision {
    bool changed = false;  // not what the caller last saw
    bool keep = false;     // a save would drop something: keep a backup
};

enum class SaveFailure { NONE, CHANGED, OPEN, WRITE, LOCKED, BACKUP };

struct SaveOutcome {
    SaveFailure failure = SaveFailure::NONE;
    std::string reason;  // the system's text
    std::string backup;  // the numbered backup kept, or ""
    bool changed = false;
};

struct SaveRequest {
    const char* path;
    const std::string* text;  // the new bytes
    bool unless_changed;      // write nothing when the decision says changed
    bool without_backup;      // write even when no backup can be made
    std::function<SaveDecision(const OnDisk&)> decide;
};

// Makes the file at `rq.path` hold the new bytes. True once they are on
// the disk; otherwise the file holds its old bytes and `out` says why.
bool save_file(const SaveRequest& rq, SaveOutcome* out);

// The path of a save's lock, for loads that wait for one.
std::string lock_path(const std::string& target);

// Runs `attempt` until it succeeds or HX_KEYMAP_LOCK_WAIT_MS have passed;
// whether it succeeded.
bool within_lock_wait(const std::function<bool()>& attempt);

}  // namespace hx_internal
