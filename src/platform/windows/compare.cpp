// SameFileData: whether two files hold the same bytes, each opened to be
// read in sequence (never a link: a reparse point is opened as itself and
// is no file to compare) and read a block of each at a time.
#include <cstdlib>
#include <cstring>

#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

namespace {

constexpr DWORD CompareBlockBytes = 1u << 20;
char* compareBuffer = nullptr;  // two blocks, kept for the run

// The file `name` opened to be read; INVALID_HANDLE_VALUE with the last
// error where it cannot be, or is no regular file (2).
::HANDLE OpenToCompare(const WCHAR* name) {
    ::HANDLE file = ::CreateFileW(Wide(name), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    ::BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        ::CloseHandle(file);
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// Reads up to `want` bytes, as many as the file has: TRUE with the count
// in *got (0 at its end), FALSE with the last error.
BOOL ReadBlock(::HANDLE file, char* into, DWORD want, DWORD* got) {
    *got = 0;
    while (*got < want) {
        ::DWORD n = 0;
        if (!::ReadFile(file, into + *got, want - *got, &n, nullptr)) return FALSE;
        if (n == 0) break;
        *got += n;
    }
    return TRUE;
}

}  // namespace

BOOL layer::SameFileData(const WCHAR* first, const WCHAR* second, DWORD* failing) {
    if (compareBuffer == nullptr) compareBuffer = static_cast<char*>(std::malloc(2 * std::size_t(CompareBlockBytes)));
    if (compareBuffer == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    ::HANDLE one = OpenToCompare(first);
    if (one == INVALID_HANDLE_VALUE) return FALSE;
    *failing = 2;
    ::HANDLE other = OpenToCompare(second);
    if (other == INVALID_HANDLE_VALUE) {
        ::CloseHandle(one);
        return FALSE;
    }
    char* blockA = compareBuffer;
    char* blockB = compareBuffer + CompareBlockBytes;
    bool same = true;
    bool failed = false;
    for (;;) {
        DWORD n = 0;
        DWORD m = 0;
        if (!ReadBlock(one, blockA, CompareBlockBytes, &n)) {
            *failing = 1;
            failed = true;
            break;
        }
        if (!ReadBlock(other, blockB, CompareBlockBytes, &m)) {
            *failing = 2;
            failed = true;
            break;
        }
        if (n != m || std::memcmp(blockA, blockB, n) != 0) {
            same = false;
            break;
        }
        if (n == 0) break;
    }
    DWORD code = failed ? ::GetLastError() : ERROR_SUCCESS;
    ::CloseHandle(one);
    ::CloseHandle(other);
    ::SetLastError(code);
    if (failed) return FALSE;
    *failing = 0;
    return same ? TRUE : FALSE;
}

}  // namespace aclone
