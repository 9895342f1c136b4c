// The Win32 types, constants and functions that Aclone calls.
//
// The program's own code includes this header and nothing of the operating
// system. On Linux the functions are implemented in platform/posix/ on top of
// Linux system calls; on Windows platform/windows/ forwards each one to the
// real API. Values and record layouts are the documented Win32 ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aclone {

// ---- Basic types ---------------------------------------------------------

#if defined(_WIN32)
typedef unsigned long DWORD;  // the Windows ABI: 32-bit long
typedef long LONG;
#else
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
#endif
// Whether the platform's names are the same without regard to case (and a
// name compared with another is compared in upper case, CharUpperBuffW):
// on Windows; on Linux two names are the same only unit for unit.
#if defined(_WIN32)
constexpr bool NamesIgnoreCase = true;
#else
constexpr bool NamesIgnoreCase = false;
#endif
typedef int BOOL;
typedef unsigned char BYTE;
typedef std::uint16_t WORD;
typedef unsigned long long ULONGLONG;
typedef unsigned int UINT;
typedef char CHAR;
typedef char16_t WCHAR;
typedef void* HANDLE;
typedef void* HWND;
typedef void* PSECURITY_DESCRIPTOR;
typedef DWORD SECURITY_INFORMATION;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

constexpr std::size_t MAX_PATH = 260;

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;  // 148
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

struct OVERLAPPED;  // never passed: always null

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};

struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];  // PrivilegeCount entries follow
};

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};

struct CREATEFILE2_EXTENDED_PARAMETERS {
    DWORD dwSize;
    DWORD dwFileAttributes;
    DWORD dwFileFlags;
    DWORD dwSecurityQosFlags;
    SECURITY_ATTRIBUTES* lpSecurityAttributes;
    HANDLE hTemplateFile;
};

// ---- Constants -----------------------------------------------------------

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Error codes (GetLastError).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DRIVE = 15;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_BAD_NET_NAME = 67;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_NO_MORE_SEARCH_HANDLES = 113;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_EAS_DIDNT_FIT = 275;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_DISK_QUOTA_EXCEEDED = 1295;
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_INVALID_OWNER = 1307;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

// Code pages and conversion flags.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_PRECOMPOSED = 0x1;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

// GetVersionExA.
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// Standard handles and file types.
constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;

// CreateFileW.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x80;

// MoveFileExW.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

// GetFinalPathNameByHandleW.
constexpr DWORD FILE_NAME_NORMALIZED = 0x0;
constexpr DWORD VOLUME_NAME_DOS = 0x0;
constexpr DWORD VOLUME_NAME_NONE = 0x4;

// SetFilePointer.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

// File attributes.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x800;
constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x1000;
constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;

// Compression control codes and states.
constexpr DWORD FSCTL_GET_COMPRESSION = 0x9003C;
constexpr DWORD FSCTL_SET_COMPRESSION = 0x9C040;
constexpr DWORD FSCTL_GET_REPARSE_POINT = 0x900A8;
constexpr WORD COMPRESSION_FORMAT_NONE = 0;
constexpr WORD COMPRESSION_FORMAT_DEFAULT = 1;
constexpr WORD COMPRESSION_FORMAT_LZNT1 = 2;

// Volume flags.
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x1;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x2;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x4;
constexpr DWORD FILE_PERSISTENT_ACLS = 0x8;
constexpr DWORD FILE_FILE_COMPRESSION = 0x10;

// Security information.
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

// Tokens and privileges.
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x20;
constexpr DWORD TOKEN_QUERY = 0x8;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;

// Message boxes.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// ---- Functions -----------------------------------------------------------

// Errors.
DWORD GetLastError();
void SetLastError(DWORD code);

// System and text.
BOOL GetVersionExA(OSVERSIONINFOA* info);
int MultiByteToWideChar(UINT codePage, DWORD flags, const CHAR* text, int bytes, WCHAR* out, int outUnits);
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* text, int units, CHAR* out, int outBytes,
                        const CHAR* defaultChar, BOOL* usedDefault);
BOOL CharToOemA(const CHAR* text, CHAR* out);
BOOL CharToOemBuffA(const CHAR* text, CHAR* out, DWORD bytes);
CHAR* CharNextA(const CHAR* text);
DWORD CharUpperBuffW(WCHAR* text, DWORD units);
DWORD GetFullPathNameW(const WCHAR* name, DWORD bufferUnits, WCHAR* buffer, WCHAR** filePart);

// Handles and the output channel.
HANDLE GetStdHandle(DWORD which);
DWORD GetFileType(HANDLE handle);
HANDLE CreateFileW(const WCHAR* name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL WriteFile(HANDLE handle, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped);
DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method);
BOOL CloseHandle(HANDLE handle);
// Writes what the system holds of the file (of a folder opened with backup
// semantics: of its whole file system, on Linux) to its disk.
BOOL FlushFileBuffers(HANDLE file);
// Whether `console` is a console (on Linux: a terminal), its mode in *mode;
// FALSE for a file, a pipe or any other handle.
BOOL GetConsoleMode(HANDLE console, DWORD* mode);
// Milliseconds since the system started (on Linux: of the monotonic clock).
ULONGLONG GetTickCount64();

// Message boxes.
int MessageBoxA(HWND owner, const CHAR* text, const CHAR* caption, UINT style);
HWND GetActiveWindow();

// Listing.
HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE search);
// The same three for a listing made ahead of its turn (the walk's, of a
// folder whose files it announces ahead): the same search, which the test
// hooks of the layer do not see.
HANDLE FindFirstFileAheadW(const WCHAR* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileAheadW(HANDLE search, WIN32_FIND_DATAW* data);
BOOL FindCloseAheadW(HANDLE search);

// Files and folders.
DWORD GetFileAttributesW(const WCHAR* name);
BOOL SetFileAttributesW(const WCHAR* name, DWORD attributes);
BOOL CopyFileW(const WCHAR* existingName, const WCHAR* newName, BOOL failIfExists);
BOOL CreateDirectoryExW(const WCHAR* templateFolder, const WCHAR* newFolder, SECURITY_ATTRIBUTES* security);
// Another name for an existing file; both names on one volume (else 17).
BOOL CreateHardLinkW(const WCHAR* fileName, const WCHAR* existingFileName, SECURITY_ATTRIBUTES* security);
BOOL MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName, DWORD flags);
BOOL DeleteFileW(const WCHAR* fileName);
// Removes an empty folder, never what a link names: on Windows a link to a
// folder (a folder there) goes as the link; on Linux a link is no folder (3)
// and goes with DeleteFileW. 145 when the folder is not empty.
BOOL RemoveDirectoryW(const WCHAR* pathName);
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                     DWORD* returnedBytes, OVERLAPPED* overlapped);

// Security.
BOOL GetFileSecurityW(const WCHAR* name, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      DWORD* neededLength);
BOOL SetFileSecurityW(const WCHAR* name, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor);

// Privileges.
HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL LookupPrivilegeValueW(const WCHAR* systemName, const WCHAR* name, LUID* luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength);

// Volumes.
BOOL GetVolumeInformationW(const WCHAR* root, WCHAR* volumeName, DWORD volumeNameUnits, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, WCHAR* fileSystemName,
                           DWORD fileSystemNameUnits);
BOOL GetVolumePathNameW(const WCHAR* name, WCHAR* volumePath, DWORD volumePathUnits);

// The identity and real place of files and folders.
HANDLE CreateFile2(const WCHAR* name, DWORD access, DWORD shareMode, DWORD disposition,
                   CREATEFILE2_EXTENDED_PARAMETERS* parameters);
BOOL GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information);
DWORD GetFinalPathNameByHandleW(HANDLE handle, WCHAR* path, DWORD pathUnits, DWORD flags);

// Times of a file or folder (a null time is left as it is; Linux keeps no
// creation time that can be set).
BOOL SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime);

// ---- The layer's own call, beyond Win32 ------------------------------------

// Whether `first` and `second` are both links (Linux: symbolic links;
// Windows: reparse points) with the same text, byte for byte. FALSE when
// they differ, when either is no link, or when either cannot be read (the
// last error then says why).
BOOL SameLinkText(const WCHAR* first, const WCHAR* second);

// Whether the files `first` and `second` hold the same bytes, read whole on
// both sides: TRUE when they do; FALSE with the last error 0 when they
// differ (in their length or anywhere in their data); FALSE with the error
// when either cannot be opened or read, or is no longer a regular file, and
// in *failing which one that is (1: `first`, 2: `second`; 0 when none
// failed). Linux: each is reached from the held folders and read without a
// change of its access time where the run may.
BOOL SameFileData(const WCHAR* first, const WCHAR* second, DWORD* failing);

// Where the folder open in `folder` also shows below the folder open in
// `tree`, through a mount inside `tree` of that folder or of one above it
// (Linux: a bind mount; on Windows nowhere: a junction is a link, which the
// walk never follows): its path below `tree` ("a\b") in `path`, and its
// length in units. 0 where it shows nowhere there (the last error 2) or on
// failure; the size needed, terminator included, where `pathUnits` is too
// small (nothing written).
DWORD GetFolderShownBelow(HANDLE folder, HANDLE tree, WCHAR* path, DWORD pathUnits);

// Called once at the start of the run with its source pattern and its
// destination folder: the layer holds the two folders open for the whole
// run and reaches every item below them from there, never through a link
// (Linux); the Windows build has nothing to do. Always succeeds: a folder
// that cannot be opened is reported by the calls that need it.
void OpenRunFolders(const WCHAR* sourcePattern, const WCHAR* destinationFolder);
// Lets them go at the end of the run.
void CloseRunFolders();

// Announces, ahead of its turn, the CopyFileW(existingName, newName, ...)
// that the run will make later, with up to `workers` copies at once (0: as
// many as suit the machine). The layer may copy the file meanwhile into a
// new file that has no name and that nobody can see; CopyFileW, in its
// turn, then only names it, once it has made sure that the source is still
// exactly the file that was copied. Whatever the layer does ahead is never
// seen: every result, error and change of the tree comes from CopyFileW in
// its turn, as without the announcement. `newOnly`: only where nothing
// stands at newName. FALSE when nothing is done ahead (the Windows build
// does nothing).
BOOL PrepareFileCopy(const WCHAR* existingName, const WCHAR* newName, DWORD workers, BOOL newOnly);

// Makes, ahead of its turn, the folder `newFolder` that the run will make
// later as the copy of the source folder `sourceFolder`, so that the files
// of that source folder may be announced into it (PrepareFileCopy). Nothing
// of it is seen: until the run's CreateDirectoryExW(sourceFolder, newFolder)
// takes it, GetFileAttributesW finds nothing at that name, and that
// CreateDirectoryExW, finding the very folder made ahead still empty there,
// does what it does after making a folder and succeeds as if it made it
// then. A folder found at the name is used as it is, unless `madeOnly`.
// TRUE where newFolder is a folder the files may be announced into; FALSE
// when nothing is done ahead (the Windows build does nothing).
BOOL PrepareFolder(const WCHAR* sourceFolder, const WCHAR* newFolder, BOOL madeOnly);
// The folder made ahead at `newFolder`, where its turn has passed without
// CreateDirectoryExW taking it, is removed again (only where it is still
// the very folder made ahead, and empty).
void GiveUpPreparedFolder(const WCHAR* newFolder);

// Gives `destination` the user extended attributes of `source` (user.* on
// Linux, the attribute word's record among them byte for byte): those that
// differ are written, those the source lacks removed; nothing is written
// when they already agree. For an update that leaves a current file or
// reuses a folder: what a copy would have given it. TRUE where the two are
// not both files or folders (a link carries none); the Windows build does
// nothing and returns TRUE.
BOOL CopyUserAttributes(const WCHAR* source, const WCHAR* destination);

// Whether `destination` is a file that this run copied from `source` with
// every right of it and that nobody has changed since, nor its source: it
// is the very file the copy named, its change time is still the one the
// run gave it, and its source is the very file, with the very change time,
// that the copy read. Its rights need not be read and written again. FALSE
// whenever that is not sure (the Windows build: always); the last error is
// left as it was.
BOOL RightsGivenWithCopy(const WCHAR* source, const WCHAR* destination);

// The run's language for the words a box adds to its text (icon, buttons,
// keys, prompt) on Linux: English (0), Russian (1) or both (-1, the
// default). Called once the switches are read; the Windows build's boxes
// are the system's, so it has nothing to do.
void SetBoxLanguage(int language);

// The dry run (-n), called once the switches are read: from then on a box
// is not shown but answered at once, as a run without a terminal has it
// answered, and its text and the answer taken go to the standard error,
// the answer line saying that the dry run took it. (On Linux every run,
// the dry one too, lists a folder without a change of its access time,
// where the run may keep it.) FALSE ends it (a new run).
void SetDryRun(BOOL dryRun);
// What CopyFileW(existingName, ...) finds of its source before it writes
// anything: the item reached, examined and opened as the copy opens it,
// then closed; nothing is read of its data and nothing is written. FALSE
// with the error that the copy would have met there (the dry run).
BOOL ExamineCopySource(const WCHAR* existingName);
// The bytes of data that the last CopyFileW, when it succeeded, wrote: the
// data the copy carried, without the holes of a sparse file, shared extents
// (a clone) counted as the data they hold; 0 for a link or a special item.
// After ExamineCopySource (the dry run): the data the copy would write, the
// source's data without its holes. The Windows build: the size of the copy,
// of the source after ExamineCopySource.
ULONGLONG BytesWrittenByLastCopy();

// The status line of the run on the standard error, when that is a console
// (on Linux: a terminal): `text` (in the ANSI code page, converted for the
// console as the lines are), then the path `item` (or nothing, when null),
// shortened from the left with "..." to fit the console's width, drawn over
// the line shown; nothing at all when the standard error is no console. The
// Linux layer erases it before anything else that it writes to a terminal,
// before a box, and when a signal ends the run; the Windows build shows no
// status line.
void ShowStatusLine(const CHAR* text, const WCHAR* item);
// Erases the status line, if one is shown.
void EraseStatusLine();
// Called on the run's thread while a long CopyFileW goes on (a file of 8
// MiB or more on Linux), once for each piece of it: the bytes of data
// written so far, how far into the file the copy is, and the file's size.
// Null: no routine (the start of a run). The Windows build never calls it.
typedef void (*CopyProgressRoutine)(ULONGLONG written, ULONGLONG reached, ULONGLONG size);
void SetCopyProgressRoutine(CopyProgressRoutine routine);

}  // namespace aclone
