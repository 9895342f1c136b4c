// Listing a folder: FindFirstFileW, FindNextFileW, FindClose.
//
// The listing reads the folder with readdir and takes each entry's kind from
// the listing itself (d_type): no stat per entry, except for an entry whose
// kind the file system does not report. Times and sizes are not filled in
// (0): the program reads only the attributes and the name.
//
// The walk keeps one listing open for each level of the tree. Only the
// deepest few of them keep their folder open: when one more is opened, the
// oldest that still reads its folder reads the rest of its entries at once
// and closes the folder, then hands them out from memory. So however deep
// the tree, its listings hold a bounded number of descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/posix.h"

namespace aclone::posix {

// The state behind a find handle: an open listing, or a single name found.
struct Listing {
    DIR* dir;  // null for a single name, and once the entries were read ahead
    ListingMark mark;
    std::string* ahead;  // entries read ahead: for each, its kind as one byte, its name and a NUL
    std::size_t next;    // where the next of them begins
    int aheadError;      // errno of the read that ended them, 0 at the end of the folder
    bool unseen;         // a listing made ahead of its turn (FindFirstFileAheadW)
};

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

namespace {

// The listings that read their folder, oldest first.
constexpr std::size_t MostOpenListings = 16;
std::vector<Listing*> reading;

void StopReading(Listing* listing) {
    for (std::size_t i = 0; i < reading.size(); ++i)
        if (reading[i] == listing) {
            reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

// Fills the record for one entry. False (last error 206) for a name that
// cannot be held by the record, which never happens with Linux names of at
// most 255 bytes.
bool FillRecord(WIN32_FIND_DATAW* data, const char* name, DWORD attributes) {
    std::size_t bytes = std::strlen(name);
    std::size_t units = DecodeBytes(name, bytes, data->cFileName, MAX_PATH - 1, true);
    if (units > MAX_PATH - 1) return FailWith(ERROR_FILENAME_EXCED_RANGE);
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

// The kind of an entry: from the listing, or, where the file system does
// not report it there, from the entry itself.
int KindOfEntry(DIR* dir, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return IFTODT(st.st_mode);
}

DWORD AttributesOfKind(int type) {
    if (type == DT_DIR) return FILE_ATTRIBUTE_DIRECTORY;
    if (type == DT_LNK) return FILE_ATTRIBUTE_REPARSE_POINT;
    return FILE_ATTRIBUTE_NORMAL;
}

// Reads the next entry into the record, and notes it as the entry the
// listing found last. False at the end (18) or on failure.
bool NextEntry(Listing* listing, WIN32_FIND_DATAW* data) {
    const ListingMark& mark = listing->mark;
    if (listing->dir == nullptr) {
        std::string* ahead = listing->ahead;
        if (ahead == nullptr || listing->next >= ahead->size())
            return listing->aheadError == 0 ? FailWith(ERROR_NO_MORE_FILES) : FailErrno(listing->aheadError);
        int type = static_cast<unsigned char>((*ahead)[listing->next]);
        const char* name = ahead->c_str() + listing->next + 1;
        listing->next += std::strlen(name) + 2;
        NoteListed(mark, name, type);
        return FillRecord(data, name, AttributesOfKind(type));
    }
    errno = 0;
    dirent* entry = readdir(listing->dir);
    if (entry == nullptr) return errno == 0 ? FailWith(ERROR_NO_MORE_FILES) : FailErrno(errno);
    int type = KindOfEntry(listing->dir, entry);
    NoteListed(mark, entry->d_name, type);
    return FillRecord(data, entry->d_name, AttributesOfKind(type));
}

// The listing reads the rest of its entries now and closes its folder.
void ReadAhead(Listing* listing) {
    std::string* ahead = new (std::nothrow) std::string;
    if (ahead == nullptr) return;  // it keeps reading its folder
    errno = 0;
    while (dirent* entry = readdir(listing->dir)) {
        ahead->push_back(static_cast<char>(KindOfEntry(listing->dir, entry)));
        ahead->append(entry->d_name);
        ahead->push_back(0);
        errno = 0;
    }
    listing->aheadError = errno;
    closedir(listing->dir);
    listing->dir = nullptr;
    listing->ahead = ahead;
    listing->next = 0;
    StopReading(listing);
}

void CloseListing(DIR* dir, const ListingMark& mark) {
    if (dir != nullptr) closedir(dir);
    EndListing(mark);
}

// Releases the listing; the result of closing its folder (0 or errno).
int ReleaseListing(Listing* listing) {
    StopReading(listing);
    int r = listing->dir != nullptr && closedir(listing->dir) != 0 ? errno : 0;
    EndListing(listing->mark);
    delete listing->ahead;
    std::free(listing);
    return r;
}

HANDLE NewSearch(DIR* dir, const ListingMark& mark) {
    Listing* listing = static_cast<Listing*>(std::malloc(sizeof(Listing)));
    if (listing == nullptr) {
        CloseListing(dir, mark);
        FailWith(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    listing->dir = dir;
    listing->mark = mark;
    listing->ahead = nullptr;
    listing->next = 0;
    listing->aheadError = 0;
    listing->unseen = false;
    LayerHandle* h = NewHandle(HandleKind::Find, -1);
    if (h == nullptr) {
        CloseListing(dir, mark);
        std::free(listing);
        return INVALID_HANDLE_VALUE;
    }
    h->listing = listing;
    if (dir != nullptr) {
        reading.push_back(listing);
        if (reading.size() > MostOpenListings) ReadAhead(reading.front());
    }
    return h;
}

// Where the last component of a pattern of `n` units begins: after its
// last separator, or after "Z:" in "Z:name".
std::size_t LastComponentAt(const WCHAR* pattern, std::size_t n) {
    std::size_t cut = n;
    while (cut > 0 && !IsSeparator(pattern[cut - 1])) --cut;
    if (cut == 0 && n >= 2 && pattern[1] == u':') cut = 2;
    return cut;
}

// A pattern that names one entry: the entry itself, if it is there, as a
// search that has nothing more to find.
HANDLE FindOne(const WCHAR* pattern, std::size_t n, const WCHAR* last, std::size_t lastLength,
               WIN32_FIND_DATAW* data) {
    std::string name;
    EncodeUnits(last, lastLength, name, 0);
    std::u16string item(pattern, n);
    Reached reached;
    if (!ReachItem(item.c_str(), reached)) return INVALID_HANDLE_VALUE;
    struct stat st;
    if (fstatat(reached.folder, reached.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        FailOn(errno, reached);
        return INVALID_HANDLE_VALUE;
    }
    if (!FillRecord(data, name.c_str(), AttributesOfKind(IFTODT(st.st_mode)))) return INVALID_HANDLE_VALUE;
    return NewSearch(nullptr, ListingMark());
}

// A pattern that names every entry: a listing of `folder`, with its first
// entry in the record.
HANDLE FindAll(const WCHAR* folder, std::size_t n, WIN32_FIND_DATAW* data) {
    ListingMark mark;
    int fd = OpenListing(folder, n, mark);
    if (fd == -2) return INVALID_HANDLE_VALUE;
    if (fd < 0) {
        FailWith(ListingError(errno));
        return INVALID_HANDLE_VALUE;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        close(fd);
        EndListing(mark);
        FailWith(ListingError(err));
        return INVALID_HANDLE_VALUE;
    }
    Listing first = {dir, mark, nullptr, 0, 0, false};
    if (!NextEntry(&first, data)) {
        // Not even "." and "..": nothing matches.
        DWORD code = GetLastError();
        CloseListing(dir, mark);
        FailWith(code == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : code);
        return INVALID_HANDLE_VALUE;
    }
    return NewSearch(dir, mark);
}

// Whether `search` is a listing made ahead of its turn, which the test
// hooks do not see (the last error stays as it is).
bool UnseenSearch(HANDLE search) {
    DWORD code = GetLastError();
    LayerHandle* h = HandleOf(search, HandleKind::Find);
    SetLastError(code);
    return h != nullptr && h->listing != nullptr && h->listing->unseen;
}

HANDLE FindFirstFileUnhooked(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    // The program moves on to the items of another listing: what was known
    // of the item before is asked anew.
    ForgetKnownItems();
    if (pattern == nullptr || data == nullptr) {
        FailWith(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The folder part, up to and with the last separator, and the last
    // component.
    std::size_t n = UnitLength(pattern);
    std::size_t cut = LastComponentAt(pattern, n);
    const WCHAR* last = pattern + cut;
    std::size_t lastLength = n - cut;
    if (lastLength == 0) {
        FailWith(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    bool everything = (lastLength == 1 && last[0] == u'*') ||
                      (lastLength == 3 && last[0] == u'*' && last[1] == u'.' && last[2] == u'*');
    if (!everything) return FindOne(pattern, n, last, lastLength, data);
    return FindAll(pattern, cut, data);
}

}  // namespace

HANDLE FindFirstFileAheadW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    HANDLE search = FindFirstFileUnhooked(pattern, data);
    if (search == INVALID_HANDLE_VALUE) return search;
    LayerHandle* h = HandleOf(search, HandleKind::Find);
    if (h != nullptr && h->listing != nullptr) h->listing->unseen = true;
    return search;
}

HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    if (CallFails(LayerCall::FindFirstFileW, pattern)) return INVALID_HANDLE_VALUE;
    return FindFirstFileUnhooked(pattern, data);
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
    if (!UnseenSearch(search) && CallFails(LayerCall::FindNextFileW)) return FALSE;
    LayerHandle* h = HandleOf(search, HandleKind::Find);
    if (h == nullptr) return FALSE;
    if (data == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    return NextEntry(h->listing, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE search) {
    // A failure, injected or real, still releases the search: nothing of it
    // is left open behind a failed close.
    bool injected = !UnseenSearch(search) && CallFails(LayerCall::FindClose);
    DWORD injectedCode = GetLastError();
    LayerHandle* h = HandleOf(search, HandleKind::Find);
    if (h == nullptr) return injected ? FailWith(injectedCode) : FALSE;
    int err = ReleaseListing(h->listing);
    FreeHandle(h);
    if (injected) return FailWith(injectedCode);
    return err == 0 ? TRUE : FailErrno(err);
}

}  // namespace aclone
