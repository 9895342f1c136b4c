// What a HANDLE of the Linux build holds (handles.cpp).
#pragma once

#include <sys/stat.h>

#include "platform/win32.h"

namespace aclone::posix {

// ---- Handles -------------------------------------------------------------
//
// Every HANDLE of the Linux build points to one of these.

// Info: a handle that only tells what an item was when it was opened.
enum class HandleKind { File, Std, Find, Token, Info };

struct WriteBuffer;  // the buffer of a file open for writing (handles.cpp)
struct Listing;      // the state of a search (find.cpp)

// What a File handle with backup semantics (compression.cpp) knows of its
// item: opened without write access it only reports, and holds no
// descriptor; opened with write access, what was known of the item then.
struct BackupState {
    bool reportOnly = false;
    bool known = false;          // with write access: the three below were known when it was opened
    bool fileOrFolder = false;   // a regular file or a folder, which can carry the flag
    bool keepsFlag = false;      // its file system keeps the compression flag
    bool compressed = false;     // it had the flag
};

// The kind says which of the named fields a handle uses; the others stay
// empty.
struct LayerHandle {
    HandleKind kind;
    int fd = -1;                    // File, Std: the descriptor; otherwise -1
    WriteBuffer* buffer = nullptr;  // File opened for writing: its buffer, where it has one
    BackupState backup = {};        // File opened with backup semantics
    Listing* listing = nullptr;     // Find
    DWORD access = 0;               // Token: the rights it was opened with
    struct statx info = {};         // Info: what the item was when it was opened
};

// A new handle of `kind` for the descriptor `fd` (-1: none), its other
// fields empty; null, with the last error 8, where there is no memory for it.
LayerHandle* NewHandle(HandleKind kind, int fd);
// The record behind `handle` when it is of `kind`, else null (last error 6).
LayerHandle* HandleOf(HANDLE handle, HandleKind kind);
// The descriptor of a File or Std handle, else -1 (last error 6).
int DescriptorOf(HANDLE handle);
// Frees the record itself; the owner has released what it held.
void FreeHandle(HANDLE handle);

// Opens an item with backup semantics (the compression step of the copy): the
// item itself, never followed through a link, without blocking and without
// data access. Implemented with the file calls.
HANDLE OpenBackupHandle(const WCHAR* name, DWORD access);

}  // namespace aclone::posix
