// hx_save: how the keymap library replaces a file and keeps what it
// replaces, written once over the primitives of hx_file. Private to the
// library: not installed, not for the runtime.
//
// A save replaces the file as git, vim or Qt's QSaveFile do: the new bytes
// go to a new file in the same directory, which is flushed and renamed
// over the old. Where that cannot serve (the file has other hard links, the
// directory refuses new files, a new file could not be given the old one's
// owner and group), the bytes are written into the file itself, under an
// exclusive lock, after its old bytes were kept whole and flushed in a
// copy beside it (".hx_keymap_old-DEVICE-INODE", named from the file's
// identity so that every hard link in that directory finds it), removed
// once the new bytes are on the disk, as SQLite keeps a rollback journal.
//
// Every file the library makes is made fresh (create-exclusive, so nothing
// another user planted is ever written through) under a temporary name
// ".hx_keymap_save-PID-N", locked while it is open, and is given its final
// name only once its bytes are flushed: a name the library gives holds
// whole bytes or nothing. Temporary files that killed saves left are
// removed by the next save in that directory, unless a save still holds
// their lock.
//
// Backups are never replaced: the first is NAME.bak, then NAME.bak.1,
// NAME.bak.2 and on, each name taken without replacing (link()), so two
// saves at once each get a name of their own.
#pragma once

#include "hx_file.h"

#include <string>
#include <vector>

struct HXSaveOutcome {
    // A numbered backup this save made of the file as it was on the disk,
    // or "".
    std::string backup;
    // The old bytes of an earlier save into the file that was cut short,
    // found beside it and kept under this numbered backup's name, or "".
    std::string recovered;
    // A backup was asked for and could not be made: nothing was written.
    bool backup_failed = false;
    // Why the save failed: each line the text of one diagnostic, the
    // system's reason before the closing line.
    std::vector<std::string> why;
};

// Makes the file at `path` hold exactly `bytes`; with `keep_old`, keeps the
// file as it is on the disk as a numbered backup first (nothing to keep
// when there is none). Returns true once the new bytes are on the disk; on
// failure the file is as it was and `out->why` says why.
bool hx_save_replace(const char* path, const std::string& bytes, bool keep_old, HXSaveOutcome* out);

// The copy of the old bytes that a save into the file `f`, opened at
// `path`, left when it was cut short, or "" when there is none that is
// whole and ours: a regular file, not a link, owned by the file's owner or
// by this user, at the name the file's identity gives in the directory
// that `path` leads to.
std::string hx_save_leftover(const char* path, HXFile* f);
