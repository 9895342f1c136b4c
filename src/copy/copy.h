// The per-item copy operations.
#pragma once

#include "platform/win32.h"

namespace aclone {

// Copies one file. 1: copied or skipped; 0: abort.
int CopyOneFile(const WCHAR* source, const WCHAR* destination);
// Creates or reuses one destination folder. 1: ready (descend); 0: skipped
// (its subtree is left out); -1: abort.
int MakeFolder(const WCHAR* source, const WCHAR* destination);
// Gives a destination folder whose contents are complete the source
// folder's modification and access times. 1: done, or its failure skipped;
// 0: abort.
int CopyFolderTimes(const WCHAR* source, const WCHAR* destination);
// Gives the destination the source's compression state and attributes.
// 1: done, or its failure skipped; 0: abort.
int CopyCompressionAndAttributes(const WCHAR* source, const WCHAR* destination, int folder);

}  // namespace aclone
