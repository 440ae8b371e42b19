// hx_save: how the keymap library replaces a file and keeps what it
// replaces, written once over hx_file's primitives (hx_keymap.h states
// what it promises). Private to the library: not installed.
//
// As git, vim or Qt's QSaveFile do, the new bytes go to a new file that is
// flushed and renamed over the old. Where that cannot serve, they are
// written into the file itself after its old bytes were kept whole and
// flushed beside it, as SQLite keeps a rollback journal. Every file the
// library makes is created exclusively under a temporary name, locked while
// open, and given its final name only once flushed, so a name it gives
// holds whole bytes or nothing. Backups never replace anything.
#pragma once

#include "hx_file.h"

#include <string>
#include <vector>

struct HXSaveOutcome {
    std::string backup;          // the numbered backup made of the old file, or ""
    std::string recovered;       // a cut-short save's copy, now this numbered backup, or ""
    bool backup_failed = false;  // `keep_old`, and no backup could be made: nothing written
    // why the save failed, one diagnostic each, the system's reason first
    std::vector<std::string> why;
};

// Makes the file at `path` hold exactly `bytes`, with `keep_old` keeping
// the file as it is on the disk as a numbered backup first. True once the
// new bytes are on the disk; on failure the file is as it was.
bool hx_save_replace(const char* path, const std::string& bytes, bool keep_old, HXSaveOutcome* out);

// The copy of its old bytes that a cut-short save into the file `f`,
// opened at `path`, left in the directory `path` leads to; "" when there is
// none that is a regular file owned by the file's owner or this user and
// holds other bytes than the file.
std::string hx_save_leftover(const char* path, HXFile* f);
