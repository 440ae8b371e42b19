// hx_file on Windows, with Windows' own calls: paths are UTF-8 turned into
// UTF-16 for the wide-character API, a new file takes the old one's place
// with MoveFileExW (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, one
// rename within the directory), and FlushFileBuffers puts the bytes on the
// disk first.
//
// What differs from POSIX: there are no mode bits, owner or group to keep
// (the file keeps its attributes, and takes its access rights from the
// directory as every new file there does); the read-only attribute is what
// "may not be written" means, beside the access rights; and a file cannot
// be created without a name, so a save killed at the wrong instant may leave
// a ".hx_keymap_save-" file behind, which the next save in that directory
// removes once its process is gone.
//
// Reading: a disk file is read as the system reads it, under a shared
// LockFileEx lock; a pipe is read only as far as PeekNamedPipe says bytes
// are there, and only until HX_FILE_READ_TIME_MS after its opening; a
// character device (con, nul, com1, aux, and "aux.cfg", which names the
// device too) is refused as a file that cannot be read, since a read of it
// can wait for ever.
#include "hx_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// each platform has its own; only one is ever built
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct HXFileIn {
    HANDLE h;
    DWORD type;          // FILE_TYPE_DISK or FILE_TYPE_PIPE
    ULONGLONG deadline;  // GetTickCount64 at which reading a pipe stops
};

// each platform has its own; only one is ever built
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct HXFileOut {
    HANDLE h = INVALID_HANDLE_VALUE;
    std::wstring name;
    DWORD err = 0;
};

namespace {

constexpr wchar_t kTempPrefix[] = L".hx_keymap_save-";
constexpr wchar_t kOldBytesPrefix[] = L".hx_keymap_old-";

// `path` in the form the wide-character calls take at any length. Without
// long paths switched on for the whole system, they refuse a path of
// MAX_PATH characters or more (a directory's limit is 12 shorter, room for
// an 8.3 name) unless it has the "\\?\" prefix, which makes them take the
// path untouched: absolute, backslashes alone, no "." or "..". So a path
// whose absolute form is that long is made absolute and normal first, as
// the calls would have made it, and then given the prefix ("\\?\UNC\" for
// a network share). Shorter paths, and devices, are left as they are.
std::wstring long_form(const std::wstring& path)
{
    if (path.rfind(L"\\\\?\\", 0) == 0) return path;
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);  // the terminator included
    if (size <= MAX_PATH - 12) return path;
    std::wstring full(size, L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size) return path;
    full.resize(n);
    if (full.rfind(L"\\\\.\\", 0) == 0) return path;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The path as the wide-character calls take it: UTF-16, in its long form
// when it needs one; empty when `path` is not valid UTF-8.
std::wstring wide(const std::string& path)
{
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), out.data(), n);
    return long_form(out);
}

// The system's text for error `err`, without its line end.
std::string system_text(DWORD err)
{
    char buf[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, buf,
                             sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) --n;
    if (n == 0) return "error " + std::to_string(err);
    return std::string(buf, n);
}

std::string failure(const char* what, const char* path, DWORD err)
{
    return std::string(what) + " '" + path + "': " + system_text(err);
}

std::string cannot_open(const char* path)
{
    return std::string("cannot open '") + path + "' for writing";
}

bool is_missing(DWORD err)
{
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// Opens the existing file `path` with `access`, letting others read and
// write it meanwhile, as a POSIX open would.
HANDLE open_existing(const std::wstring& path, DWORD access)
{
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The file a path names once symbolic links are followed, so that a save
// replaces that file and keeps the links; a path that does not exist is
// given back as it stands. False, with the last error set, when the path
// exists but cannot be looked at (a symbolic-link loop among others).
bool resolve_links(const std::wstring& path, std::wstring* out)
{
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES && is_missing(GetLastError())) {
        *out = path;
        return true;
    }
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        *out = path;
        return true;
    }
    // FILE_FLAG_BACKUP_SEMANTICS lets this open a directory too, which the
    // caller then refuses as not a regular file.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (!is_missing(GetLastError())) return false;
        *out = path;  // a dangling link: the save creates the file
        return true;
    }
    std::wstring final_path(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, final_path.data(), static_cast<DWORD>(final_path.size()), 0);
    if (n >= final_path.size()) {
        final_path.resize(n);
        n = GetFinalPathNameByHandleW(h, final_path.data(), static_cast<DWORD>(final_path.size()), 0);
    }
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (n == 0 || n >= final_path.size()) {
        SetLastError(err);
        return false;
    }
    final_path.resize(n);
    *out = final_path;
    return true;
}

// The directory part of `path`, its final separator included; empty for a
// bare file name.
std::wstring directory_of(const std::wstring& path)
{
    const size_t sep = path.find_last_of(L"\\/:");
    return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep + 1);
}

// The name a new file has while it is not yet in place: short, and saying
// what it is should a crash leave it behind.
std::wstring temp_name(const std::wstring& dir, int attempt)
{
    return dir + kTempPrefix + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
}

// Creates a new file in `dir` under temp_name, trying further names while
// one is taken; sets *name, or returns INVALID_HANDLE_VALUE with the last
// error set.
HANDLE create_new_file(const std::wstring& dir, std::wstring* name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = long_form(temp_name(dir, attempt));  // the longer name may need it where the path did not
        HANDLE h = CreateFileW(name->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
}

// Where an in-place save of `target` keeps its old bytes: beside it, under
// a name of fixed length whatever the target's.
std::wstring old_bytes_name(const std::wstring& target)
{
    const std::wstring dir = directory_of(target);
    const std::wstring base = target.substr(dir.size());
    HXDigest d;
    hx_digest_add(&d, reinterpret_cast<const char*>(base.data()), base.size() * sizeof(wchar_t));
    wchar_t hex[17];
    swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hx_digest_value(d)));
    return dir + kOldBytesPrefix + hex;
}

// Where the lock stands: one byte far past the end of any keymap. A lock
// on the file's own bytes would make every other handle's reads and writes
// of them fail; this one binds only those who ask for it, as flock does.
OVERLAPPED lock_place()
{
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    return at;
}

// Takes the lock, shared or exclusive (`flags`), waiting at most
// HX_FILE_LOCK_WAIT_MS for whoever holds another. False, the last error
// set, when the wait ran out.
bool lock_within_wait(HANDLE h, DWORD flags)
{
    const ULONGLONG deadline = GetTickCount64() + HX_FILE_LOCK_WAIT_MS;
    for (;;) {
        OVERLAPPED at = lock_place();
        if (LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
        if (GetLastError() != ERROR_LOCK_VIOLATION || GetTickCount64() >= deadline) return false;
        Sleep(2);
    }
}

// Lets go of the lock, if `h` holds it, and closes `h`: Windows may keep a
// lock a while after its handle is closed.
void unlock_and_close(HANDLE h)
{
    OVERLAPPED at = lock_place();
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
}

// Removes the temporary files of saves in `dir` whose processes are gone:
// "<kTempPrefix><pid>-<n>" of a process id that no running process has.
// Nothing else goes.
void remove_stale_temp_files(const std::wstring& dir)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(long_form(dir + kTempPrefix + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    const size_t prefix = wcslen(kTempPrefix);
    do {
        const wchar_t* rest = found.cFileName + prefix;
        wchar_t* end = nullptr;
        const unsigned long pid = wcstoul(rest, &end, 10);
        if (end == rest || *end != L'-' || pid == 0 || pid == GetCurrentProcessId()) continue;
        if (end[1] == L'\0' || wcsspn(end + 1, L"0123456789") != wcslen(end + 1)) continue;
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        const bool gone = process == nullptr ? GetLastError() == ERROR_INVALID_PARAMETER
                                             : WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        if (process != nullptr) CloseHandle(process);
        if (gone) DeleteFileW(long_form(dir + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

bool write_all(HANDLE h, const char* p, size_t left)
{
    while (left > 0) {
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return false;
        p += written;
        left -= written;
    }
    return true;
}

// Writes all of `bytes` at the file's start, cuts the file there and
// flushes it to the disk.
bool put_bytes(HANDLE h, const std::string& bytes)
{
    LARGE_INTEGER zero{};
    return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && write_all(h, bytes.data(), bytes.size()) &&
           SetEndOfFile(h) && FlushFileBuffers(h);
}

bool read_all_handle(HANDLE h, std::string* bytes)
{
    bytes->clear();
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr)) {
        if (n == 0) return true;
        bytes->append(buf, n);
    }
    return false;
}

// Copies `old` whole and flushed beside `target` (old_bytes_name), so that
// a crash while the file is written into leaves its old bytes. Sets *copy
// to the copy's name, or "" where none was made: one is there already (an
// earlier cut-short save's, holding older whole bytes, kept), or the
// directory takes no new files. False, the last error set, when making the
// copy failed otherwise.
bool keep_old_bytes(const std::wstring& target, const std::string& old, std::wstring* copy)
{
    copy->clear();
    const std::wstring name = long_form(old_bytes_name(target));
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return err == ERROR_FILE_EXISTS || err == ERROR_ACCESS_DENIED;
    }
    const bool ok = write_all(h, old.data(), old.size()) && FlushFileBuffers(h);
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(name.c_str());
        SetLastError(err);
        return false;
    }
    *copy = name;
    return true;
}

// Writes `bytes` over the file's own contents, keeping the file itself (and
// so its other hard links), under an exclusive lock. The old bytes are read
// first, kept beside the file (keep_old_bytes), and put back when a write
// or the flush fails.
bool write_in_place(const char* path, const std::wstring& target, const std::string& bytes, std::string* why)
{
    HANDLE h = open_existing(target, GENERIC_READ | GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) {
        *why = failure("cannot write", path, GetLastError());
        return false;
    }
    std::string old;
    std::wstring copy;
    if (!lock_within_wait(h, LOCKFILE_EXCLUSIVE_LOCK) || !read_all_handle(h, &old) ||
        !keep_old_bytes(target, old, &copy)) {
        *why = failure("cannot write", path, GetLastError());
        unlock_and_close(h);
        return false;
    }
    const bool ok = put_bytes(h, bytes);
    const DWORD err = GetLastError();
    // the copy goes while the lock is held, so no load finds it once the
    // save is done; it stays when the old bytes could not be put back
    const bool whole = ok || put_bytes(h, old);
    if (!copy.empty() && whole) DeleteFileW(copy.c_str());
    unlock_and_close(h);
    if (!ok) *why = failure("cannot write", path, err);
    return ok;
}

// Flushes the complete new file `h` named `name`, closes it and moves it
// over `target`, giving it `attrs` (INVALID_FILE_ATTRIBUTES: none). Deletes
// the new file on failure.
bool place_new_file(HANDLE h, const std::wstring& name, const char* path, const std::wstring& target, DWORD attrs,
                    std::string* why)
{
    const char* what = "cannot write";
    bool ok = FlushFileBuffers(h);
    DWORD err = GetLastError();
    if (!CloseHandle(h) && ok) {
        ok = false;
        err = GetLastError();
    }
    if (ok && attrs != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(name.c_str(), attrs);
    if (ok && !MoveFileExW(name.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        what = "cannot replace";
        ok = false;
        err = GetLastError();
    }
    if (!ok) {
        DeleteFileW(name.c_str());
        *why = failure(what, path, err);
    }
    return ok;
}

void discard_new_file(HANDLE h, const std::wstring& name)
{
    CloseHandle(h);
    DeleteFileW(name.c_str());
}

// The file's hard-link count, or 0 when it cannot be told.
DWORD link_count(const std::wstring& path)
{
    HANDLE h = open_existing(path, 0);
    if (h == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD links = GetFileInformationByHandle(h, &info) ? info.nNumberOfLinks : 0;
    CloseHandle(h);
    return links;
}

}  // namespace

HXFileIn* hx_file_open_read(const char* path, HXFileOpened* opened)
{
    const std::wstring wpath = wide(path);
    HANDLE h = wpath.empty()
                   ? INVALID_HANDLE_VALUE
                   : CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = wpath.empty() ? ERROR_INVALID_NAME : GetLastError();
        // no file can exist at a name Windows refuses
        opened->missing = is_missing(err) || err == ERROR_INVALID_NAME;
        // a directory is refused as "access denied", which would send the
        // user looking at permissions
        const DWORD attrs = wpath.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wpath.c_str());
        const bool directory = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
        opened->reason = directory ? "it is a directory" : system_text(err);
        return nullptr;
    }
    const DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
        CloseHandle(h);
        opened->reason = "it is a device, whose reads can wait for ever";
        return nullptr;
    }
    if (type == FILE_TYPE_DISK) {
        opened->lock_waited = !lock_within_wait(h, 0);
        std::wstring target;
        const std::wstring copy = resolve_links(wpath, &target) ? old_bytes_name(target) : std::wstring();
        if (!copy.empty() && GetFileAttributesW(long_form(copy).c_str()) != INVALID_FILE_ATTRIBUTES) {
            const int n = WideCharToMultiByte(CP_UTF8, 0, copy.data(), static_cast<int>(copy.size()), nullptr, 0,
                                              nullptr, nullptr);
            opened->old_bytes_at.assign(static_cast<size_t>(std::max(n, 0)), '\0');
            WideCharToMultiByte(CP_UTF8, 0, copy.data(), static_cast<int>(copy.size()), opened->old_bytes_at.data(), n,
                                nullptr, nullptr);
        }
    }
    return new HXFileIn{h, type, GetTickCount64() + HX_FILE_READ_TIME_MS};
}

HXFileReadStatus hx_file_read(HXFileIn* in, char* buf, size_t n, size_t* got, std::string* reason)
{
    *got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (in->type == FILE_TYPE_PIPE) {
        // a pipe's ReadFile waits for bytes however long they take: read
        // only what is there, and wait for more in steps
        for (;;) {
            DWORD avail = 0;
            if (!PeekNamedPipe(in->h, nullptr, 0, nullptr, &avail, nullptr)) {
                if (GetLastError() == ERROR_BROKEN_PIPE) return HX_FILE_END;
                *reason = system_text(GetLastError());
                return HX_FILE_FAILED;
            }
            if (avail > 0) {
                want = std::min(want, avail);
                break;
            }
            if (GetTickCount64() >= in->deadline) return HX_FILE_TIMED_OUT;
            Sleep(10);
        }
    }
    DWORD read = 0;
    if (!ReadFile(in->h, buf, want, &read, nullptr)) {
        if (GetLastError() == ERROR_BROKEN_PIPE) return HX_FILE_END;
        *reason = system_text(GetLastError());
        return HX_FILE_FAILED;
    }
    if (read == 0) return HX_FILE_END;
    *got = read;
    return HX_FILE_DATA;
}

bool hx_file_regular_size(HXFileIn* in, uint64_t* size)
{
    LARGE_INTEGER n{};
    if (in->type != FILE_TYPE_DISK || !GetFileSizeEx(in->h, &n)) return false;
    *size = static_cast<uint64_t>(n.QuadPart);
    return true;
}

void hx_file_close(HXFileIn* in)
{
    unlock_and_close(in->h);
    delete in;
}

bool hx_file_replace(const char* path, const std::string& bytes, std::string* why)
{
    const std::wstring wpath = wide(path);
    if (wpath.empty()) {
        *why = cannot_open(path);
        return false;
    }
    std::wstring target;
    if (!resolve_links(wpath, &target)) {
        *why = failure("cannot resolve", path, GetLastError());
        return false;
    }
    const DWORD attrs = GetFileAttributesW(target.c_str());
    const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    // Replacing would get round a read-only attribute or access rights that
    // forbid writing the file; opening it for writing asks the system.
    if (exists) {
        HANDLE h = (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
                       ? INVALID_HANDLE_VALUE
                       : open_existing(target, GENERIC_WRITE);
        const bool regular = h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (!regular) {
            *why = cannot_open(path);
            return false;
        }
    }
    const std::wstring dir = directory_of(target);
    remove_stale_temp_files(dir);
    if (exists && link_count(target) > 1) return write_in_place(path, target, bytes, why);

    std::wstring name;
    HANDLE h = create_new_file(dir, &name);
    if (h == INVALID_HANDLE_VALUE) {
        if (exists && GetLastError() == ERROR_ACCESS_DENIED) return write_in_place(path, target, bytes, why);
        *why = cannot_open(path);
        return false;
    }
    if (!write_all(h, bytes.data(), bytes.size())) {
        *why = failure("cannot write", path, GetLastError());
        discard_new_file(h, name);
        return false;
    }
    return place_new_file(h, name, path, target, exists ? attrs : INVALID_FILE_ATTRIBUTES, why);
}

bool hx_file_out_write(HXFileOut* out, const char* bytes, size_t n)
{
    if (write_all(out->h, bytes, n)) return true;
    out->err = GetLastError();
    return false;
}

bool hx_file_out_restart(HXFileOut* out)
{
    LARGE_INTEGER zero{};
    if (SetFilePointerEx(out->h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(out->h)) return true;
    out->err = GetLastError();
    return false;
}

bool hx_file_write_new(const char* to, const char*, HXFileFill fill, void* context, std::string* why)
{
    const std::wstring wto = wide(to);
    const DWORD there = wto.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wto.c_str());
    if (wto.empty() || (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_DIRECTORY))) {
        *why = cannot_open(to);
        return false;
    }
    const std::wstring dir = directory_of(wto);
    remove_stale_temp_files(dir);
    HXFileOut out;
    out.h = create_new_file(dir, &out.name);
    if (out.h == INVALID_HANDLE_VALUE) {
        *why = cannot_open(to);
        return false;
    }
    why->clear();
    if (!fill(context, &out, why)) {
        if (why->empty()) *why = failure("cannot write", to, out.err);
        discard_new_file(out.h, out.name);
        return false;
    }
    return place_new_file(out.h, out.name, to, wto, INVALID_FILE_ATTRIBUTES, why);
}
