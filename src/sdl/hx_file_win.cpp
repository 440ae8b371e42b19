// hx_file on Windows, with Windows' own calls: paths are UTF-8 turned into
// UTF-16 for the wide-character API, a file is renamed with MoveFileExW
// (MOVEFILE_WRITE_THROUGH), and FlushFileBuffers puts bytes on the disk.
//
// What differs from POSIX: there are no owner, group or permission bits
// (HXFileInfo's `mode` holds the file's attributes, which a new file takes
// from the old one); the read-only attribute is what "may not be written"
// means, beside the access rights; a file that another process has open
// without sharing it (a virus scanner, a sync client) cannot be renamed
// over for that while, so a rename is tried again for a second; holes are
// not told apart from data; and a file open here cannot be removed by
// another handle, which is what keeps a save's new file from a sweep.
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
#ifndef NOMINMAX
#define NOMINMAX  // windows.h would define min and max as macros
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

// each platform has its own; only one is ever built
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct HXFile {
    HANDLE h;
    DWORD type;              // FILE_TYPE_DISK or FILE_TYPE_PIPE
    ULONGLONG deadline = 0;  // GetTickCount64 at which reading a pipe stops
};

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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

bool is_missing(DWORD err)
{
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

bool fail(HXFileError* e, DWORD err)
{
    e->reason = system_text(err);
    if (is_missing(err)) {
        e->kind = HX_FILE_MISSING;
    } else if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
        e->kind = HX_FILE_EXISTS;
    } else if (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT) {
        e->kind = HX_FILE_DENIED;
    } else if (err == ERROR_LOCK_VIOLATION) {
        e->kind = HX_FILE_LOCKED;
    } else {
        e->kind = HX_FILE_OTHER;
    }
    return false;
}

// `wide` back in UTF-8.
std::string narrow(const std::wstring& wide)
{
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool info_of(HANDLE h, HXFileInfo* info)
{
    BY_HANDLE_FILE_INFORMATION i{};
    if (!GetFileInformationByHandle(h, &i)) return false;
    *info = HXFileInfo{};
    const DWORD not_a_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    info->regular = GetFileType(h) == FILE_TYPE_DISK && !(i.dwFileAttributes & not_a_file);
    info->device = i.dwVolumeSerialNumber;
    info->inode = (uint64_t{i.nFileIndexHigh} << 32) | i.nFileIndexLow;
    info->size = (uint64_t{i.nFileSizeHigh} << 32) | i.nFileSizeLow;
    info->links = i.nNumberOfLinks;
    info->mode = i.dwFileAttributes;
    return true;
}

HXFile* opened(HANDLE h, HXFileError* e)
{
    if (h == INVALID_HANDLE_VALUE) {
        fail(e, GetLastError());
        return nullptr;
    }
    return new HXFile{h, GetFileType(h)};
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

}  // namespace

HXFile* hx_file_open_read(const char* path, HXFileOpened* opened)
{
    const std::wstring wpath = wide(path);
    HANDLE h = wpath.empty() ? INVALID_HANDLE_VALUE
                             : CreateFileW(wpath.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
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
    if (type == FILE_TYPE_DISK) opened->lock_waited = !lock_within_wait(h, 0);
    return new HXFile{h, type, GetTickCount64() + HX_FILE_READ_TIME_MS};
}

HXFileReadStatus hx_file_read(HXFile* in, char* buf, size_t n, size_t* got, std::string* reason)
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

HXFile* hx_file_open(const std::string& path, bool write, HXFileError* e)
{
    const std::wstring wpath = wide(path);
    // the read-only attribute forbids writing even where the system would not (Wine as root)
    const DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (write && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
        fail(e, ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return opened(CreateFileW(wpath.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0), SHARE_ALL, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                  e);
}

HXFile* hx_file_create(const std::string& path, unsigned, HXFileError* e)
{
    // Shared for reading and renaming alone: while it is open no other
    // handle may write it or remove it, a sweep included.
    HXFile* f =
        opened(CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
               e);
    if (f) lock_within_wait(f->h, LOCKFILE_EXCLUSIVE_LOCK);
    return f;
}

void hx_file_close(HXFile* f)
{
    unlock_and_close(f->h);
    delete f;
}

bool hx_file_lock(HXFile* f, bool exclusive, HXFileError* e)
{
    return lock_within_wait(f->h, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) || fail(e, GetLastError());
}

bool hx_file_info(HXFile* f, HXFileInfo* info)
{
    return info_of(f->h, info);
}

bool hx_file_stat(const std::string& path, HXFileInfo* info, HXFileError* e)
{
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(e, GetLastError());
    const bool ok = info_of(h, info) || fail(e, GetLastError());
    CloseHandle(h);
    return ok;
}

bool hx_file_read_at(HXFile* f, uint64_t offset, char* buf, size_t n, size_t* got, HXFileError* e)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!ReadFile(f->h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &read, &at) &&
        GetLastError() != ERROR_HANDLE_EOF) {
        return fail(e, GetLastError());
    }
    *got = read;
    return true;
}

bool hx_file_write_at(HXFile* f, uint64_t offset, const char* bytes, size_t n, HXFileError* e)
{
    while (n > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        if (!WriteFile(f->h, bytes, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &written, &at)) {
            return fail(e, GetLastError());
        }
        if (written == 0) return fail(e, ERROR_DISK_FULL);
        bytes += written;
        n -= written;
        offset += written;
    }
    return true;
}

bool hx_file_next_data(HXFile*, uint64_t from, uint64_t size, uint64_t* start, uint64_t* end)
{
    *start = from;
    *end = size;
    return from < size;
}

bool hx_file_resize(HXFile* f, uint64_t size, HXFileError* e)
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    return (SetFilePointerEx(f->h, at, nullptr, FILE_BEGIN) && SetEndOfFile(f->h)) || fail(e, GetLastError());
}

bool hx_file_flush(HXFile* f, HXFileError* e)
{
    return FlushFileBuffers(f->h) || fail(e, GetLastError());
}

bool hx_file_take_owner(HXFile* f, const HXFileInfo& like)
{
    // attributes are all there is to keep; zero times leave the times as they are
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = like.mode & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    SetFileInformationByHandle(f->h, FileBasicInfo, &basic, sizeof basic);
    return true;
}

bool hx_file_resolve(const char* path, std::string* target, HXFileError* e)
{
    const std::wstring wpath = wide(path);
    if (wpath.empty()) return fail(e, ERROR_INVALID_NAME);
    const DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        *target = path;
        return true;
    }
    // the system follows the links; FILE_FLAG_BACKUP_SEMANTICS lets this
    // open a directory too, which the caller then refuses
    HANDLE h = CreateFileW(wpath.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (!is_missing(GetLastError())) return fail(e, GetLastError());
        *target = path;  // a dangling link: the save creates the file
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
    if (n == 0 || n >= final_path.size()) return fail(e, err);
    final_path.resize(n);
    *target = narrow(final_path);
    return true;
}

std::string hx_file_directory(const std::string& path)
{
    const size_t sep = path.find_last_of("\\/:");
    return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

bool hx_file_rename(const std::string& from, const std::string& to, bool replace, HXFileError* e)
{
    // MOVEFILE_WRITE_THROUGH: on the disk when the call returns
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    const std::wstring wfrom = wide(from);
    const std::wstring wto = wide(to);
    // another process may hold the file a moment (a virus scanner, a sync
    // client): give it a second
    const ULONGLONG deadline = GetTickCount64() + HX_FILE_LOCK_WAIT_MS;
    for (;;) {
        if (MoveFileExW(wfrom.c_str(), wto.c_str(), flags)) return true;
        const DWORD err = GetLastError();
        const bool held = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED;
        if (!held || GetTickCount64() >= deadline) return fail(e, err);
        Sleep(20);
    }
}

bool hx_file_remove(const std::string& path, HXFileError* e)
{
    return DeleteFileW(wide(path).c_str()) || fail(e, GetLastError());
}

void hx_file_remove_unlocked(const std::string& dir, const char* prefix)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(dir + prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        // shared with nobody: fails while a save has the file open
        HANDLE h = CreateFileW(wide(dir + narrow(found.cFileName)).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        HXFileInfo info;
        if (info_of(h, &info) && info.regular) {
            FILE_DISPOSITION_INFO gone{TRUE};
            SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        }
        CloseHandle(h);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

uint64_t hx_file_process_id()
{
    return GetCurrentProcessId();
}

int64_t hx_file_user()
{
    return -1;
}
