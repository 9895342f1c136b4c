// Carrying the security descriptor of one item over to its destination.
#include "destination/destination.h"
#include "errors/report.h"
#include "output/output.h"
#include "security/security.h"
#include "state/counts.h"
#include "state/dryrun.h"
#include "state/memory.h"
#include "state/paths.h"
#include "state/settings.h"

namespace aclone {

namespace {

constexpr SECURITY_INFORMATION AllSecurityParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

// A failure on the item, skipped or aborting as the error policy decides.
ItemOutcome Reported(DWORD code, const WCHAR* path, ItemKind kind) {
    return SkippedOrAborted(ReportError(code, path, -1, kind));
}

bool EndsWithBackslash(const WCHAR* path) {
    std::size_t n = UnitCount(path);
    return n > 0 && path[n - 1] == u'\\';
}

// One line of a kind conflict: source, what is wrong, destination (with a
// backslash when it is a folder), outcome.
void WriteConflictLine(const WCHAR* source, const char* problem, const WCHAR* destination, ItemKind destinationKind,
                       const char* outcome) {
    WritePath(source, MidLine);
    WriteText(problem, MidLine);
    WritePath(destination, MidLine);
    if (destinationKind == FolderItem) WriteText("\\", MidLine);
    WriteText(outcome, EndOfLine);
}

// Source and destination differ in kind in a rights-only run: ItemSkipped
// or ItemAborts.
ItemOutcome SettleKindConflict(const WCHAR* source, const WCHAR* destination, ItemKind sourceKind) {
    bool sourceIsFolder = sourceKind == FolderItem;
    ItemKind destinationKind = sourceIsFolder ? FileItem : FolderItem;
    Text box = sourceIsFolder
                   ? Text{.english = "Target is not a directory", .russian = "Целевой объект не является каталогом"}
                   : Text{.english = "Target is not a file", .russian = "Целевой объект не является файлом"};
    Text problem = sourceIsFolder ? Text{.english = "\\ - target is not a directory ",
                                         .russian = "\\ - целевой объект не является каталогом "}
                                  : Text{.english = " - target is not a file ",
                                         .russian = " - целевой объект не является файлом "};
    NextStep verdict = SettleConflict(TypeConflict, source, box, OwnLine);
    Text outcome = ConflictOutcome(verdict);
    if (ShowsEnglish())
        WriteConflictLine(source, problem.english, destination, destinationKind, outcome.english);
    if (ShowsRussian())
        WriteConflictLine(source, problem.russian, destination, destinationKind, outcome.russian);
    return SkippedOrAborted(verdict);
}

// The success line, the same in every language.
void WriteRightsLine(const WCHAR* source, const WCHAR* destination, ItemKind sourceKind) {
    bool sourceIsFolder = sourceKind == FolderItem;
    WritePath(source, MidLine);
    WriteText(sourceIsFolder && !EndsWithBackslash(source) ? "\\ => " : " => ", MidLine);
    WritePath(destination, MidLine);
    WriteText(sourceIsFolder && !EndsWithBackslash(destination) ? "\\" : "", EndOfLine);
}

}  // namespace

ItemOutcome CopySecurity(const WCHAR* source, const WCHAR* destination, ItemKind kind) {
    StatusItem(RightsPass, source);
    // A file that the copy pass of this run made with every right of its
    // source, and that nobody has changed since, has them: its line alone.
    if (!RunSettings.rightsOnly && kind == FileItem && RightsGivenWithCopy(source, destination)) {
        WriteRightsLine(source, destination, FileItem);
        return ItemDone;
    }
    // The destination probe: in a copy run a missing destination was already
    // dealt with by the copy passes.
    DWORD destinationAttributes = DestinationAttributes(destination);
    if (destinationAttributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (IsNotFound(code) && !RunSettings.rightsOnly) return ItemSkipped;
        return Reported(code, destination, kind);
    }
    DWORD sourceAttributes = GetFileAttributesW(source);
    if (sourceAttributes == INVALID_FILE_ATTRIBUTES) return Reported(GetLastError(), source, kind);

    ItemKind sourceKind = KindOf(sourceAttributes);
    // A link where a copy run made a folder or a file (swapped for one since)
    // is never followed nor given rights: the item is not found there.
    bool linkInstead = (destinationAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                       (sourceAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (linkInstead && !RunSettings.rightsOnly)
        return Reported(kind == FolderItem ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND, destination, kind);
    if (sourceKind != KindOf(destinationAttributes)) {
        if (!RunSettings.rightsOnly) return ItemSkipped;
        return SettleKindConflict(source, destination, sourceKind);
    }

    // The size probe.
    DWORD needed = 0;
    if (!GetFileSecurityW(source, AllSecurityParts, nullptr, 0, &needed)) {
        DWORD code = GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER && code != ERROR_BUFFER_OVERFLOW) return Reported(code, source, kind);
    }
    if (needed == 0) return ItemSkipped;

    void* descriptor = AllocateMemory(needed);
    if (descriptor == nullptr) {
        ReportError(ERROR_NOT_ENOUGH_MEMORY, source, -1, kind);
        return ItemAborts;
    }

    // The read; a descriptor that grew since the probe no longer fits.
    DWORD allocated = needed;
    bool read = GetFileSecurityW(source, AllSecurityParts, descriptor, allocated, &needed);
    DWORD code = read ? ERROR_INSUFFICIENT_BUFFER : GetLastError();
    if (!read || needed > allocated) {
        FreeMemory(descriptor);
        return Reported(code, source, kind);
    }

    // The write; under -n, none.
    bool written = SetDestinationSecurity(destination, AllSecurityParts, descriptor);
    code = written ? ERROR_SUCCESS : GetLastError();
    FreeMemory(descriptor);
    if (!written) {
        if (IsNotFound(code) && !RunSettings.rightsOnly) return ItemSkipped;
        return Reported(code, destination, kind);
    }

    WriteRightsLine(source, destination, sourceKind);
    // A copy run counted the item in its copy passes already.
    if (RunSettings.rightsOnly) ++RunCounts.copied;
    return ItemDone;
}

}  // namespace aclone
