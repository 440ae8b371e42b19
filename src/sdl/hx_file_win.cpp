// hx_file on Windows. Paths are UTF-8, turned into UTF-16 for the wide-
// character calls. A lock file is held by having it open without sharing
// (but for renaming): the system closes the handle of a process that dies,
// and only then can another open it. The read-only attribute is what "may
// not be written" means, besides the access rights. There are no owner,
// group or permission bits: FileInfo's `mode` holds the attributes.
#include "hx_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX  // windows.h would define min and max as macros
#endif
#include <windows.h>

#include <algorithm>

namespace hx_internal {

// cppcheck-suppress ctuOneDefinitionRuleViolation
struct File {
    HANDLE h;
};

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `path` in the form the wide-character calls take at any length: one whose
// absolute form reaches MAX_PATH (less 12 for a directory's 8.3 name) gets
// the "\\?\" prefix, which requires it absolute and normal, as the calls
// would have made it. Shorter paths and devices are left as they are.
std::wstring long_form(const std::wstring& path)
{
    if (path.rfind(L"\\\\?\\", 0) == 0) return path;
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size <= MAX_PATH - 12) return path;
    std::wstring full(size, L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size) return path;
    full.resize(n);
    if (full.rfind(L"\\\\.\\", 0) == 0) return path;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Empty when `path` is not valid UTF-8.
std::wstring wide(const std::string& path)
{
    const int size = static_cast<int>(path.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, out.data(), n);
    return long_form(out);
}

std::string narrow(const std::wstring& w)
{
    const int size = static_cast<int>(w.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

bool fail(FileError* e, DWORD err)
{
    char buf[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, buf,
                             sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) --n;
    e->reason = n == 0 ? "error " + std::to_string(err) : std::string(buf, n);
    e->missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
                 err == ERROR_FILENAME_EXCED_RANGE;
    e->exists = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    e->busy = err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    return false;
}

File* opened(HANDLE h, FileError* e)
{
    if (h == INVALID_HANDLE_VALUE) {
        fail(e, GetLastError());
        return nullptr;
    }
    return new File{h};
}

HANDLE open_handle(const std::string& path, DWORD access, DWORD share, DWORD how, DWORD flags = 0)
{
    const std::wstring w = wide(path);
    if (w.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(w.c_str(), access, share, nullptr, how, flags | FILE_ATTRIBUTE_NORMAL, nullptr);
}

constexpr DWORD LOCK_ACCESS = GENERIC_READ | GENERIC_WRITE | DELETE;

}  // namespace

File* open_existing(const std::string& path, bool write, FileError* e)
{
    const DWORD attrs = GetFileAttributesW(wide(path).c_str());
    if (write && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
        fail(e, ERROR_ACCESS_DENIED);
        return nullptr;
    }
    File* f = opened(open_handle(path, GENERIC_READ | (write ? GENERIC_WRITE : 0), SHARE_ALL, OPEN_EXISTING), e);
    // a directory is refused as "access denied", which would send the user
    // looking at permissions
    if (!f && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) e->reason = "not a regular file";
    return f;
}

File* create_locked(const std::string& path, int64_t, int64_t, FileError* e)
{
    return opened(open_handle(path, LOCK_ACCESS, FILE_SHARE_DELETE, CREATE_NEW), e);
}

File* take_abandoned(const std::string& path, int64_t, FileError* e)
{
    File* f = opened(open_handle(path, LOCK_ACCESS, FILE_SHARE_DELETE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT), e);
    FileInfo i;
    if (f && info(f, &i) && i.regular && i.links == 1) return f;
    if (f) close(f);
    e->busy = !e->missing;
    return nullptr;
}

bool lock_in_use(const std::string& path)
{
    HANDLE h = open_handle(path, GENERIC_READ, SHARE_ALL, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h != INVALID_HANDLE_VALUE) return !CloseHandle(h);
    return GetLastError() == ERROR_SHARING_VIOLATION;  // a save has it open
}

bool lock(File* f, FileError* e)
{
    // one byte far past the end of any keymap: it binds only those who ask
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    return LockFileEx(f->h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) ||
           fail(e, GetLastError());
}

void close(File* f)
{
    CloseHandle(f->h);
    delete f;
}

bool info(File* f, FileInfo* out)
{
    BY_HANDLE_FILE_INFORMATION i{};
    if (!GetFileInformationByHandle(f->h, &i)) return false;
    const DWORD not_a_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    *out = FileInfo{};
    out->regular = GetFileType(f->h) == FILE_TYPE_DISK && !(i.dwFileAttributes & not_a_file);
    out->size = (uint64_t{i.nFileSizeHigh} << 32) | i.nFileSizeLow;
    out->links = i.nNumberOfLinks;
    out->mode = i.dwFileAttributes;
    out->device = i.dwVolumeSerialNumber;
    out->inode = (uint64_t{i.nFileIndexHigh} << 32) | i.nFileIndexLow;
    return true;
}

bool read_at(File* f, uint64_t offset, char* buf, size_t n, size_t* got, FileError* e)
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

bool write_at(File* f, uint64_t offset, const char* bytes, size_t n, FileError* e)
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

bool resize(File* f, uint64_t size, FileError* e)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(f->h, FileEndOfFileInfo, &end, sizeof end) || fail(e, GetLastError());
}

bool flush(File* f, FileError* e)
{
    return FlushFileBuffers(f->h) || fail(e, GetLastError());
}

bool keep_attributes(File* f, const FileInfo& like, FileError* e)
{
    // zero times leave the times as they are
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = like.mode & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(f->h, FileBasicInfo, &basic, sizeof basic) || fail(e, GetLastError());
}

uint32_t new_file_mode()
{
    return FILE_ATTRIBUTE_NORMAL;
}

std::string resolve_link(const std::string& path)
{
    const DWORD attrs = GetFileAttributesW(wide(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
    HANDLE h = open_handle(path, 0, SHARE_ALL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) return path;
    std::wstring final_path(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, final_path.data(), static_cast<DWORD>(final_path.size()), 0);
    if (n >= final_path.size()) {
        final_path.resize(n);
        n = GetFinalPathNameByHandleW(h, final_path.data(), static_cast<DWORD>(final_path.size()), 0);
    }
    CloseHandle(h);
    if (n == 0 || n >= final_path.size()) return path;
    final_path.resize(n);
    return narrow(final_path);
}

bool link_new(const std::string& existing, const std::string& name, FileError* e)
{
    return CreateHardLinkW(wide(name).c_str(), wide(existing).c_str(), nullptr) || fail(e, GetLastError());
}

bool rename_over(File*, const std::string& from, const std::string& to, FileError* e)
{
    const std::wstring wfrom = wide(from);
    const std::wstring wto = wide(to);
    // another program may hold the file a moment (a virus scanner, a sync
    // client): give it a second
    const ULONGLONG deadline = GetTickCount64() + 1000;
    for (;;) {
        if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD err = GetLastError();
        if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) || GetTickCount64() >= deadline) {
            return fail(e, err);
        }
        Sleep(20);
    }
}

bool remove(const std::string& path)
{
    return DeleteFileW(wide(path).c_str()) != 0;
}

}  // namespace hx_internal
