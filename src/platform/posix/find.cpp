// Listing a folder: FindFirstFileW, FindNextFileW, FindClose.
//
// The listing reads the folder with readdir and takes each entry's kind from
// the listing itself (d_type): no stat per entry, except for an entry whose
// kind the file system does not report. Times and sizes are not filled in
// (0): the program reads only the attributes and the name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/posix.h"

namespace aclone {

namespace {

// The state behind a find handle: an open listing, or a single name found.
struct Listing {
    DIR* dir;  // null for a single name
};

DWORD AttributesOfMode(mode_t mode) {
    if (S_ISDIR(mode)) return FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
    return FILE_ATTRIBUTE_NORMAL;
}

// Fills the record for one entry. False (last error 206) for a name that
// cannot be held by the record, which never happens with Linux names of at
// most 255 bytes.
bool FillRecord(WIN32_FIND_DATAW* data, const char* name, DWORD attributes) {
    std::size_t bytes = std::strlen(name);
    std::size_t units = posix::DecodeBytes(name, bytes, data->cFileName, MAX_PATH - 1, true);
    if (units > MAX_PATH - 1) return posix::FailWith(ERROR_FILENAME_EXCED_RANGE);
    data->cFileName[units] = 0;
    data->dwFileAttributes = attributes;
    data->ftCreationTime = FILETIME{0, 0};
    data->ftLastAccessTime = FILETIME{0, 0};
    data->ftLastWriteTime = FILETIME{0, 0};
    data->nFileSizeHigh = 0;
    data->nFileSizeLow = 0;
    data->dwReserved0 = 0;
    data->dwReserved1 = 0;
    data->cAlternateFileName[0] = 0;
    return true;
}

DWORD AttributesOfEntry(DIR* dir, const dirent* entry) {
    switch (entry->d_type) {
        case DT_DIR: return FILE_ATTRIBUTE_DIRECTORY;
        case DT_LNK: return FILE_ATTRIBUTE_REPARSE_POINT;
        case DT_UNKNOWN: break;
        default: return FILE_ATTRIBUTE_NORMAL;
    }
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FILE_ATTRIBUTE_NORMAL;
    return AttributesOfMode(st.st_mode);
}

// Reads the next entry into the record. False at the end (18) or on failure.
bool NextEntry(DIR* dir, WIN32_FIND_DATAW* data) {
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) return errno == 0 ? posix::FailWith(ERROR_NO_MORE_FILES) : posix::FailErrno(errno);
    return FillRecord(data, entry->d_name, AttributesOfEntry(dir, entry));
}

// A folder that cannot be listed: its failure as Win32 gives it for a
// pattern, where the folder is on the way (a missing one is 3).
DWORD ListingError(int err) {
    if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err == EMFILE || err == ENFILE) return ERROR_NO_MORE_SEARCH_HANDLES;
    return posix::ErrorFromErrno(err, true);
}

HANDLE NewSearch(DIR* dir) {
    Listing* listing = static_cast<Listing*>(std::malloc(sizeof(Listing)));
    if (listing == nullptr) {
        if (dir != nullptr) closedir(dir);
        posix::FailWith(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    listing->dir = dir;
    HANDLE h = posix::NewHandle(posix::HandleKind::Find, -1, listing);
    if (h == INVALID_HANDLE_VALUE) {
        if (dir != nullptr) closedir(dir);
        std::free(listing);
    }
    return h;
}

}  // namespace

HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    if (SeamFails(SeamCall::FindFirstFileW, pattern)) return INVALID_HANDLE_VALUE;
    if (pattern == nullptr || data == nullptr) {
        posix::FailWith(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The folder part, up to and with the last separator, and the last
    // component.
    std::size_t n = posix::UnitLength(pattern);
    std::size_t cut = n;
    while (cut > 0 && pattern[cut - 1] != u'\\' && pattern[cut - 1] != u'/') --cut;
    if (cut == 0 && n >= 2 && pattern[1] == u':') cut = 2;  // "Z:name"
    const WCHAR* last = pattern + cut;
    std::size_t lastLength = n - cut;
    if (lastLength == 0) {
        posix::FailWith(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    std::string folder;
    if (cut == 0) {
        folder = ".";
    } else {
        std::u16string part(pattern, cut);
        if (!posix::LinuxPath(part.c_str(), folder)) return INVALID_HANDLE_VALUE;
    }

    bool everything = (lastLength == 1 && last[0] == u'*') ||
                      (lastLength == 3 && last[0] == u'*' && last[1] == u'.' && last[2] == u'*');
    if (!everything) {
        // One name: the entry itself, if it is there.
        std::string name;
        posix::EncodeUnits(last, lastLength, name, 0);
        std::string full = folder;
        if (full.back() != '/') full += '/';
        full += name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) {
            int err = errno;
            posix::FailErrnoAt(err, full);
            return INVALID_HANDLE_VALUE;
        }
        if (!FillRecord(data, name.c_str(), AttributesOfMode(st.st_mode))) return INVALID_HANDLE_VALUE;
        return NewSearch(nullptr);
    }

    int fd;
    do {
        fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        posix::FailWith(ListingError(errno));
        return INVALID_HANDLE_VALUE;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        close(fd);
        posix::FailWith(ListingError(err));
        return INVALID_HANDLE_VALUE;
    }
    if (!NextEntry(dir, data)) {
        // Not even "." and "..": nothing matches.
        DWORD code = GetLastError();
        closedir(dir);
        posix::FailWith(code == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : code);
        return INVALID_HANDLE_VALUE;
    }
    return NewSearch(dir);
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
    if (SeamFails(SeamCall::FindNextFileW)) return FALSE;
    posix::LayerHandle* h = posix::HandleOf(search, posix::HandleKind::Find);
    if (h == nullptr) return FALSE;
    if (data == nullptr) return posix::FailWith(ERROR_INVALID_PARAMETER);
    Listing* listing = static_cast<Listing*>(h->extra);
    if (listing->dir == nullptr) return posix::FailWith(ERROR_NO_MORE_FILES);
    return NextEntry(listing->dir, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE search) {
    // A failure, injected or real, still releases the search: nothing of it
    // is left open behind a failed close.
    bool injected = SeamFails(SeamCall::FindClose);
    DWORD injectedCode = GetLastError();
    posix::LayerHandle* h = posix::HandleOf(search, posix::HandleKind::Find);
    if (h == nullptr) return injected ? posix::FailWith(injectedCode) : FALSE;
    Listing* listing = static_cast<Listing*>(h->extra);
    int r = listing->dir != nullptr ? closedir(listing->dir) : 0;
    int err = errno;
    std::free(listing);
    posix::FreeHandle(h);
    posix::LetGoKeptFolder();  // kept for the items of a listing, no longer
    if (injected) return posix::FailWith(injectedCode);
    return r == 0 ? TRUE : posix::FailErrno(err);
}

}  // namespace aclone
