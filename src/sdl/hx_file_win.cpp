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
// a ".hx_keymap_save-" file behind, which the next save does not reuse.
#include "hx_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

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
    return dir + L".hx_keymap_save-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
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

// Writes all of `bytes` at the file's start, cuts the file there and
// flushes it to the disk.
bool put_bytes(HANDLE h, const std::string& bytes)
{
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return false;
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return false;
        p += written;
        left -= written;
    }
    return SetEndOfFile(h) && FlushFileBuffers(h);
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

// Writes `bytes` over the file's own contents, keeping the file itself (and
// so its other hard links). The old bytes are read first and put back when
// a write or the flush fails.
bool write_in_place(const char* path, const std::wstring& target, const std::string& bytes, std::string* why)
{
    HANDLE h = open_existing(target, GENERIC_READ | GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) {
        *why = failure("cannot write", path, GetLastError());
        return false;
    }
    std::string old;
    if (!read_all_handle(h, &old)) {
        *why = failure("cannot write", path, GetLastError());
        CloseHandle(h);
        return false;
    }
    if (!put_bytes(h, bytes)) {
        *why = failure("cannot write", path, GetLastError());
        put_bytes(h, old);
        CloseHandle(h);
        return false;
    }
    CloseHandle(h);
    return true;
}

// Fills the new file `h` named `name` and moves it over `target`, keeping
// the old file's attributes (`old_attrs`, or none for a new file). Closes h
// and deletes the new file on failure.
bool place_new_file(HANDLE h, const std::wstring& name, const char* path, const std::wstring& target, DWORD old_attrs,
                    const std::string& bytes, std::string* why)
{
    const char* what = "cannot write";
    bool ok = put_bytes(h, bytes);
    DWORD err = GetLastError();
    if (!CloseHandle(h) && ok) {
        ok = false;
        err = GetLastError();
    }
    if (ok && old_attrs != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(name.c_str(), old_attrs);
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

FILE* hx_file_open_read(const char* path, bool* missing, std::string* reason)
{
    const std::wstring wpath = wide(path);
    FILE* f = wpath.empty() ? nullptr : _wfopen(wpath.c_str(), L"rb");
    if (!f) {
        const int err = wpath.empty() ? EINVAL : errno;
        *missing = err == ENOENT;
        *reason = strerror(err);
        return nullptr;
    }
    *missing = false;
    return f;
}

bool hx_file_read_all(const char* path, std::string* bytes, std::string* why)
{
    const std::wstring wpath = wide(path);
    const DWORD attrs = wpath.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        *why = failure("cannot read", path,
                       wpath.empty()                      ? ERROR_INVALID_NAME
                       : attrs == INVALID_FILE_ATTRIBUTES ? GetLastError()
                                                          : ERROR_INVALID_FUNCTION);
        return false;
    }
    HANDLE h = open_existing(wpath, GENERIC_READ);
    bool ok = h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK && read_all_handle(h, bytes);
    if (!ok) *why = failure("cannot read", path, GetLastError());
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return ok;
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
        if (link_count(target) > 1) return write_in_place(path, target, bytes, why);
    }

    std::wstring name;
    HANDLE h = create_new_file(directory_of(target), &name);
    if (h == INVALID_HANDLE_VALUE) {
        if (exists && GetLastError() == ERROR_ACCESS_DENIED) return write_in_place(path, target, bytes, why);
        *why = cannot_open(path);
        return false;
    }
    return place_new_file(h, name, path, target, exists ? attrs : INVALID_FILE_ATTRIBUTES, bytes, why);
}
