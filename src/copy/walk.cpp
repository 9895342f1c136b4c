// The tree walk: one pass over a folder, its files first, then its folders
// and, depth first, what is inside them.
#include "copy/walk.h"

#include "copy/copy.h"
#include "errors/report.h"
#include "security/security.h"
#include "state/buffers.h"
#include "state/memory.h"

namespace aclone {

namespace {

const WCHAR AllEntries[] = u"\\*.*";
const WCHAR Backslash[] = u"\\";

bool IsDotEntry(const WCHAR* name) {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// The end of a listing: code 2 or 18 means the folder was listed to its end
// (or holds nothing at all); any other code goes to the error policy.
int EndOfListing(DWORD code, const WCHAR* pattern, int prefixLength) {
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return 1;
    return ReportError(code, pattern, prefixLength, 1);
}

// A folder entry of a folder pass: `accepted` is what MakeFolder or
// CopySecurity answered. On 1 the walk descends, files first; in the copy
// passes the folder then takes its source's times. *source and
// *destination are freed here when the descent takes their place. Returns 1
// to go on, 0 for an abort.
int Descend(int accepted, const WCHAR* pattern, int prefixLength, const WCHAR* destination, WalkPass filesPass,
            WalkPass foldersPass, WCHAR** source, WCHAR** target) {
    if (accepted < 0) return 0;
    if (accepted == 0) return 1;
    FreeMemory(*target);
    *target = nullptr;
    // The record is read now: the walks below fill it with their own entries.
    WCHAR* subPattern = JoinPath(pattern, prefixLength, FindData.cFileName, -1, AllEntries, -1);
    WCHAR* subDestination = JoinPath(destination, -1, FindData.cFileName, -1, Backslash, -1);
    if (subPattern == nullptr || subDestination == nullptr) {
        FreeMemory(subPattern);
        FreeMemory(subDestination);
        ReportError(ERROR_NOT_ENOUGH_MEMORY, pattern, prefixLength, 1);
        return 0;
    }
    FreeMemory(*source);
    *source = nullptr;
    int result = WalkTree(subPattern, subDestination, filesPass);
    if (result != 0) result = WalkTree(subPattern, subDestination, foldersPass);
    if (result != 0 && foldersPass == CopyFolders) {
        // Its contents are complete: the folder takes its source's times,
        // which nothing later in the run changes. The two folders are the
        // paths of the descent without their last parts ("\*.*", "\").
        subPattern[SplitPath(subPattern) - 1] = 0;
        subDestination[SplitPath(subDestination) - 1] = 0;
        result = CopyFolderTimes(subPattern, subDestination);
    }
    FreeMemory(subPattern);
    FreeMemory(subDestination);
    return result != 0 ? 1 : 0;
}

// The entry now in the record. Returns 1 to go on, 0 for an abort.
int HandleEntry(const WCHAR* pattern, int prefixLength, const WCHAR* destination, WalkPass pass) {
    WCHAR* source = JoinPath(pattern, prefixLength, FindData.cFileName, -1, nullptr, 0);
    WCHAR* target = JoinPath(destination, -1, FindData.cFileName, -1, nullptr, 0);
    int goOn = 1;
    if (source == nullptr || target == nullptr) {
        ReportError(ERROR_NOT_ENOUGH_MEMORY, pattern, prefixLength, 1);
        goOn = 0;
    } else if (FindData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (IsDotEntry(FindData.cFileName)) {
            // the folder itself and its parent
        } else if (pass == CopyFolders) {
            goOn = Descend(MakeFolder(source, target), pattern, prefixLength, destination, CopyFiles, CopyFolders,
                           &source, &target);
        } else if (pass == FolderRights) {
            goOn = Descend(CopySecurity(source, target, 1), pattern, prefixLength, destination, FileRights,
                           FolderRights, &source, &target);
        }
    } else if (pass == CopyFiles) {
        if (CopyOneFile(source, target) == 0) goOn = 0;
    } else if (pass == FileRights) {
        if (CopySecurity(source, target, 0) < 0) goOn = 0;
    }
    FreeMemory(source);
    FreeMemory(target);
    return goOn;
}

}  // namespace

int WalkTree(const WCHAR* pattern, const WCHAR* destination, WalkPass pass) {
    int prefixLength = SplitPath(pattern);
    HANDLE search = FindFirstFileW(pattern, &FindData);
    DWORD code = GetLastError();
    if (search == INVALID_HANDLE_VALUE) return EndOfListing(code, pattern, prefixLength);
    do {
        if (HandleEntry(pattern, prefixLength, destination, pass) == 0) {
            FindClose(search);
            return 0;
        }
    } while (FindNextFileW(search, &FindData));
    code = GetLastError();
    if (!FindClose(search)) {
        ReportSystemError(GetLastError(), pattern, prefixLength, 1);
        return 0;
    }
    return EndOfListing(code, pattern, prefixLength);
}

WCHAR* JoinPath(const WCHAR* first, int firstCount, const WCHAR* second, int secondCount, const WCHAR* third,
                int thirdCount) {
    const WCHAR* parts[3] = {first, second, third};
    int counts[3] = {firstCount, secondCount, thirdCount};
    std::size_t lengths[3];
    std::size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t length = 0;
        if (counts[i] < 0) {
            while (parts[i][length] != 0) ++length;
        } else {
            length = static_cast<std::size_t>(counts[i]);
        }
        lengths[i] = length;
        total += length;
    }
    WCHAR* joined = static_cast<WCHAR*>(AllocateMemory((total + 1) * sizeof(WCHAR)));
    if (joined == nullptr) return nullptr;
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i)
        for (std::size_t k = 0; k < lengths[i]; ++k) joined[at++] = parts[i][k];
    joined[at] = 0;
    return joined;
}

int SplitPath(const WCHAR* path) {
    int length = 0;
    for (int i = 0; path[i] != 0; ++i)
        if (path[i] == u'\\') length = i + 1;
    return length;
}

}  // namespace aclone
