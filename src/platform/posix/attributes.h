// Extended attributes read into a buffer, small first.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace aclone::posix {

// ---- Extended attributes read into a buffer ----------------------------------
//
// Linux caps a value and a list of names at 64 KiB. The kernel sets aside
// (and clears) as many bytes as a call offers, so a read offers a small part
// of its buffer first and the whole buffer only when that was too small
// (ERANGE): most items have no ACL and few attributes.

constexpr std::size_t LargestAttribute = 65536;
constexpr std::size_t FirstTryBytes = 1024;

// `read(buffer, size)` is a getxattr- or listxattr-like call: made with the
// first FirstTryBytes of `buffer`, and again with all its `size` bytes where
// that was too small. Its result and errno.
template <typename Read>
ssize_t ReadSmallFirst(char* buffer, std::size_t size, Read read) {
    ssize_t n = read(buffer, size < FirstTryBytes ? size : FirstTryBytes);
    if (n < 0 && errno == ERANGE && size > FirstTryBytes) n = read(buffer, size);
    return n;
}

// The buffer of such reads (used by the run's thread only; the workers of
// prepare.cpp have buffers of their own): a call copies what it read out of
// it before it reads anything else.
extern char attributeBuffer[LargestAttribute];

}  // namespace aclone::posix
