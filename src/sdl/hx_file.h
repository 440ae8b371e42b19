// hx_file: the keymap library's access to the file system, and the one
// place where the platforms differ. hx_file_posix.cpp serves Linux and the
// other POSIX systems, hx_file_win.cpp serves Windows; the build compiles
// one of them. Private to the library: not installed, not for the runtime.
//
// Paths are the caller's bytes (UTF-8 on Windows), of any length the file
// system takes. Every call is self-contained: files are opened and closed
// within it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The line end the config-file writer uses: what a text stream writes for
// '\n' on the platform.
#ifdef _WIN32
inline constexpr char HX_FILE_EOL[] = "\r\n";
#else
inline constexpr char HX_FILE_EOL[] = "\n";
#endif

// Opens `path` for reading bytes as they are (no line-end translation, no
// end-of-file character). Never waits for a writer: a FIFO nobody writes to
// reads as empty. On failure returns null, sets *missing when nothing exists
// at the path, and *reason to the system's text for the failure.
FILE* hx_file_open_read(const char* path, bool* missing, std::string* reason);

// Reads the whole regular file at `path` into *bytes. False, with the rest
// of a diagnostic in *why ("cannot read 'PATH': REASON"), when it cannot be
// opened or read, or is not a regular file.
bool hx_file_read_all(const char* path, std::string* bytes, std::string* why);

// Makes the file at `path` hold exactly `bytes`, so that at no instant, a
// crash or a full disk included, does it hold anything but its old or its
// new contents. Returns true once the new contents are on the disk.
//
// A symbolic link is followed and kept: the file it points to is replaced.
// An existing file keeps its permission bits and, where the saver may set
// them, its owner and group. A file that exists but may not be written, or
// that is not a regular file, is left alone.
//
// The usual way: the bytes go to a new file in the same directory, which is
// flushed and then takes the old file's place in one step; a save killed at
// any instant leaves no temporary file behind where the system can create
// one without a name, and otherwise one whose name starts ".hx_keymap_save".
// Where a new file cannot take the old one's place without harm, the bytes
// are written into the existing file instead, every write, the flush and the
// close checked, and the old bytes put back when any of them fails: when the
// directory does not let the saver create files, when the file has other
// hard links (which would keep the old contents), and when the new file
// could not be given the old one's owner and group.
//
// On failure returns false and sets *why to the rest of one diagnostic line,
// which names the path as given and the reason:
//   "cannot open 'PATH' for writing"  (the file may not be written, or cannot be created)
//   "cannot resolve 'PATH': REASON"   (a symbolic-link loop or an over-long chain)
//   "cannot write 'PATH': REASON"     (writing, flushing or closing failed)
//   "cannot replace 'PATH': REASON"   (the new file could not take the old one's place)
// In every such case the file at `path` is as it was.
bool hx_file_replace(const char* path, const std::string& bytes, std::string* why);
