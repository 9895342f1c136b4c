// Full paths in the Win32 form, with Z: as the Linux root.
//
// The path is resolved by its text alone, as Win32 does: nothing is looked
// up on disk except the current folder.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/posix/posix.h"

namespace aclone {

using namespace posix;

namespace {

// The current folder as a Z: path ("Z:\srv\data"). A '\' byte in a folder
// name becomes U+F05C, like in a listing, so that it is never a separator.
bool CurrentFolder(std::u16string& out) {
    std::size_t size = 256;
    for (;;) {
        char* buffer = static_cast<char*>(std::malloc(size));
        if (buffer == nullptr) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
        if (getcwd(buffer, size) != nullptr) {
            out.assign(u"Z:");
            std::size_t n = 0;
            while (buffer[n] != 0) ++n;
            AppendWinPath(buffer, n, out);
            if (out.size() == 2) out += u'\\';
            std::free(buffer);
            return true;
        }
        int err = errno;
        std::free(buffer);
        if (err != ERANGE) return FailErrno(err);
        size *= 2;
    }
}

// Appends the components of `rest` to `path` (which ends with its root and
// holds `rootLength` units of it): empty components and "." are dropped, ".."
// takes the last component away but never the root.
void AppendComponents(std::u16string& path, std::size_t rootLength, const WCHAR* rest, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        while (i < n && IsSeparator(rest[i])) ++i;
        std::size_t j = i;
        while (j < n && !IsSeparator(rest[j])) ++j;
        std::size_t len = j - i;
        if (len == 0) break;
        if (len == 1 && rest[i] == u'.') {
            // the folder itself
        } else if (len == 2 && rest[i] == u'.' && rest[i + 1] == u'.') {
            std::size_t cut = path.size();
            while (cut > rootLength && path[cut - 1] != u'\\') --cut;
            if (cut > rootLength) --cut;  // the separator before the last component
            path.resize(cut < rootLength ? rootLength : cut);
        } else {
            if (path.empty() || path.back() != u'\\') path += u'\\';
            path.append(rest + i, len);
        }
        i = j;
    }
}

// The root that the path `name` (n units, n > 0) starts from, into `path`
// with its length in *rootLength, and where the rest of the name begins in
// *restAt. False with the last error set when the current folder cannot be
// had.
bool RootOf(const WCHAR* name, std::size_t n, std::u16string& path, std::size_t* rootLength, std::size_t* restAt) {
    if (IsSeparator(name[0]) && n > 1 && IsSeparator(name[1])) {
        // \\server\share: both parts stay as they are and are never left.
        std::size_t i = 2;
        while (i < n && !IsSeparator(name[i])) ++i;
        if (i < n) ++i;
        while (i < n && !IsSeparator(name[i])) ++i;
        path.assign(u"\\\\");
        for (std::size_t k = 2; k < i; ++k) path += IsSeparator(name[k]) ? u'\\' : name[k];
        *rootLength = path.size();
        *restAt = i;
        return true;
    }
    *rootLength = 3;
    if (IsLetter(name[0]) && n > 1 && name[1] == u':') {
        WCHAR drive = Upper(name[0]);
        if (n > 2 && IsSeparator(name[2])) {
            path.assign(1, name[0]);  // an absolute path keeps its letter as given
            path += u":\\";
            *restAt = 3;
        } else if (drive == u'Z') {
            if (!CurrentFolder(path)) return false;  // X:rest on the current drive: from the current folder
            *restAt = 2;
        } else {
            path.assign(1, drive);
            path += u":\\";
            *restAt = 2;
        }
    } else if (IsSeparator(name[0])) {
        path.assign(u"Z:\\");  // the root of the current drive
        *restAt = 1;
    } else {
        if (!CurrentFolder(path)) return false;
        *restAt = 0;
    }
    return true;
}

// The full path into the caller's buffer, as GetFullPathNameW returns it:
// its length, or, where the buffer is too small, the size it needs
// (terminator included) with nothing written.
DWORD CopyOut(const std::u16string& path, DWORD bufferUnits, WCHAR* buffer, WCHAR** filePart) {
    std::size_t length = path.size();
    if (length + 1 > bufferUnits) {
        if (length + 1 > 0xFFFFFFFFu) return FailWith(ERROR_FILENAME_EXCED_RANGE);
        return static_cast<DWORD>(length + 1);
    }
    for (std::size_t k = 0; k < length; ++k) buffer[k] = path[k];
    buffer[length] = 0;
    if (filePart != nullptr) {
        std::size_t last = length;
        while (last > 0 && buffer[last - 1] != u'\\') --last;
        *filePart = last < length ? buffer + last : nullptr;
    }
    return static_cast<DWORD>(length);
}

}  // namespace

DWORD layer::GetFullPathNameW(const WCHAR* name, DWORD bufferUnits, WCHAR* buffer, WCHAR** filePart) {
    if (name == nullptr || (buffer == nullptr && bufferUnits != 0)) return FailWith(ERROR_INVALID_PARAMETER);
    if (name[0] == 0) return FailWith(ERROR_INVALID_NAME);
    std::size_t n = UnitLength(name);

    std::u16string path;
    std::size_t rootLength;
    std::size_t restAt;
    if (!RootOf(name, n, path, &rootLength, &restAt)) return 0;
    AppendComponents(path, rootLength, name + restAt, n - restAt);
    // A trailing separator stays, once.
    if (IsSeparator(name[n - 1]) && (path.empty() || path.back() != u'\\')) path += u'\\';
    return CopyOut(path, bufferUnits, buffer, filePart);
}

}  // namespace aclone
