// Giving a destination item the compression state and the attributes of its
// source item: the source's are read, then the destination takes them
// (GiveCompression, which changes the compression state only where it
// differs, and SetDestinationAttributes, which the layer writes only where
// they differ: an item that already agrees is not written at all). Under -n
// only the source is read.
#include "copy/copy.h"
#include "destination/destination.h"
#include "errors/report.h"

namespace aclone {

NextStep CopyCompressionAndAttributes(const WCHAR* source, const WCHAR* destination, ItemKind kind) {
    DWORD attributes = GetFileAttributesW(source);
    if (attributes == INVALID_FILE_ATTRIBUTES) return ReportError(GetLastError(), source, -1, kind);

    WORD state = COMPRESSION_FORMAT_NONE;
    if (!CompressionOf(source, &state)) return ReportError(GetLastError(), source, -1, kind);
    if (!GiveCompression(destination, state)) return ReportError(GetLastError(), destination, -1, kind);
    if (!SetDestinationAttributes(destination, attributes))
        return ReportError(GetLastError(), destination, -1, kind);
    return GoOn;
}

}  // namespace aclone
