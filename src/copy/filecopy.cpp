// Copying one file of the tree: what stands at the destination is settled
// first (a folder in the way, or an existing file by the overwrite rule),
// then the file is copied, its compression state and attributes are carried
// over, and one line is written for it. A file with other names, one of
// which the run copied already, becomes another name of that copy instead.
#include "copy/copy.h"
#include "destination/destination.h"
#include "errors/report.h"
#include "output/output.h"
#include "state/counts.h"
#include "state/dryrun.h"
#include "state/settings.h"

namespace aclone {

namespace {

// The question on an existing file, and the start of its line.
const Text FileExistsText = {.english = "File already exists", .russian = "Файл уже существует"};
const Text FileExistsPrefix = {.english = "File already exists: ", .russian = "Файл уже существует: "};

// The line of a file: copied or linked (" => "), or left as it was (" == ").
void WriteItemLine(const WCHAR* source, const WCHAR* destination, const char* arrow = " => ") {
    WritePath(source, MidLine);
    WriteText(arrow, MidLine);
    WritePath(destination, EndOfLine);
}

// The kind of an item by its identity's attributes: a link, a FIFO, socket
// or device node, or a file.
DWORD KindBits(const BY_HANDLE_FILE_INFORMATION& item) {
    return item.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE);
}

// Whether the destination item is as current as its source under the update
// rule: the same kind (a file, a link, another kind), the same size and the
// same modification time, and for a link the same text. Where either cannot
// be examined it is not (the copy then meets what is wrong). *from: the
// source's identity, read first.
bool IsCurrent(const WCHAR* source, const WCHAR* destination, BY_HANDLE_FILE_INFORMATION* from) {
    BY_HANDLE_FILE_INFORMATION to;
    if (!ItemIdentity(source, from) || !ItemIdentity(destination, &to)) return false;
    bool same = KindBits(*from) == KindBits(to) && from->nFileSizeHigh == to.nFileSizeHigh &&
                from->nFileSizeLow == to.nFileSizeLow &&
                from->ftLastWriteTime.dwHighDateTime == to.ftLastWriteTime.dwHighDateTime &&
                from->ftLastWriteTime.dwLowDateTime == to.ftLastWriteTime.dwLowDateTime;
    if (same && (KindBits(to) & FILE_ATTRIBUTE_REPARSE_POINT)) same = SameLinkText(source, destination) != FALSE;
    return same;
}

}  // namespace

NextStep CopyOneFile(const WCHAR* source, const WCHAR* destination) {
    StatusItem(CopyPass, source);
    DWORD code = ERROR_SUCCESS;
    DWORD found = DestinationAttributes(destination);
    if (found == INVALID_FILE_ATTRIBUTES) {
        code = GetLastError();
    } else if (found & FILE_ATTRIBUTE_DIRECTORY) {
        return SettleConflict(TypeConflict, destination,
                              {.english = "Directory already exists, file cannot be copied",
                               .russian = "Уже существует каталог, невозможно скопировать файл"},
                              {.english = "Directory already exists, file cannot be copied: ",
                               .russian = "Уже существует каталог, невозможно скопировать файл: "});
    } else {
        int answer;
        if (OverwritesChangedOnly()) {
            // A file that is current stays as it is, with its user
            // attributes and attributes brought up to date; its rights
            // follow in the rights pass. A file with other names stays only
            // where it is the one copy of them all (or becomes that copy):
            // the names of one source file end as names of one destination
            // file.
            BY_HANDLE_FILE_INFORMATION from;
            bool current = IsCurrent(source, destination, &from);
            NotedCopy noted = current && HasOtherNames(from) ? NotedCopyOf(from, destination) : NoCopyNoted;
            // Under -c a current file is also read on both sides (once for
            // the names of one file) and replaced where its data differ,
            // which sets the bit of an existing file overwritten. A file
            // that cannot be read is an error on the side that failed.
            if (current && noted == NoCopyNoted && ComparesData() && KindBits(from) == 0) {
                DWORD failing = 0;
                if (!SameFileData(source, destination, &failing)) {
                    DWORD failure = GetLastError();
                    if (failure != ERROR_SUCCESS)
                        return ReportError(failure, failing == 2 ? destination : source, -1, FileItem);
                    ++RunCounts.differed;
                    RunStatus |= FileExists;
                    current = false;
                }
                ++RunCounts.compared;
            }
            if (current && noted != OtherCopyNoted) {
                if (!GiveUserAttributes(source, destination) &&
                    ReportError(GetLastError(), destination, -1, FileItem) == AbortRun)
                    return AbortRun;
                if (CopyCompressionAndAttributes(source, destination, FileItem) == AbortRun) return AbortRun;
                if (noted == NoCopyNoted && HasOtherNames(from)) RememberCopy(from, destination);
                WriteItemLine(source, destination, " == ");
                ++RunCounts.left;
                return GoOn;
            }
            answer = IDYES;
        } else if (NeverOverwrites()) {
            answer = IDNO;
        } else if (AlwaysOverwrites()) {
            answer = IDYES;
        } else {
            answer = ShowPathMessage(destination, -1, FileExistsText,
                                     {.english = "\nOverwrite?", .russian = "\nПереписать?"},
                                     MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2);
        }
        if (answer == IDYES) {
            if (AsksToOverwrite()) RunStatus |= FileExists;
            if (!SetDestinationAttributes(destination, FILE_ATTRIBUTE_NORMAL)) code = GetLastError();
        } else if (answer == IDCANCEL) {
            // The run stops at a file that exists: the code says why.
            RunStatus |= FileExists;
            LogPathLine(destination, -1, FileExistsPrefix, ConflictOutcome(AbortRun));
            ++RunCounts.failed;
            return AbortRun;
        } else {
            // No, or a question that could not be put at all (no terminal, no
            // display: 0 or -1), which takes the default button, No: nothing
            // is overwritten without a Yes.
            LogPathLine(destination, -1, FileExistsPrefix, ConflictOutcome(GoOn));
            ++RunCounts.skipped;
            return GoOn;
        }
    }

    if (code == ERROR_FILE_NOT_FOUND) code = ERROR_SUCCESS;  // nothing stands there
    if (code != ERROR_SUCCESS) return ReportError(code, destination, -1, FileItem);

    // A file with other names: one of them copied already in this run, it
    // becomes another name of that copy, which has its data, compression
    // state and attributes. Where no link can be made it is copied.
    BY_HANDLE_FILE_INFORMATION identity;
    bool linkable = ItemIdentity(source, &identity) && HasOtherNames(identity);
    if (linkable && LinkToCopy(identity, destination, found != INVALID_FILE_ATTRIBUTES)) {
        WriteItemLine(source, destination);
        ++RunCounts.copied;
        return GoOn;
    }

    // Under -n the run's own log is refused as the copy refuses it.
    if (!CopyOrExamineFile(source, destination, found, IsRunLog)) {
        code = GetLastError();
        if (code == ERROR_FILE_EXISTS) {
            return SettleConflict(FileExists, destination,
                                  {.english = "File already exists and cannot be overwritten",
                                   .russian = "Файл уже существует и не может быть переписан"},
                                  {.english = "File already exists and cannot be overwritten: ",
                                   .russian = "Файл уже существует и не может быть переписан: "});
        }
        return ReportError(code, source, -1, FileItem);
    }

    if (CopyCompressionAndAttributes(source, destination, FileItem) == AbortRun) return AbortRun;
    if (linkable) RememberCopy(identity, destination);

    WriteItemLine(source, destination);
    ++RunCounts.copied;
    // The data the copy wrote, the holes of a sparse file left out; under -n
    // what it would write.
    RunCounts.bytes += BytesWrittenByLastCopy();
    return GoOn;
}

}  // namespace aclone
