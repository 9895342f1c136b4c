// The window of copies made ahead of their turn: how far the walk announces
// files and folders ahead of the one in hand, and how many copies the Linux
// layer holds for it. The walk (copy/walk.cpp) and the layer's workers
// (platform/posix/prepare.cpp) both take these from here.
#pragma once

#include <cstddef>

namespace aclone {

// Files of the folder in hand announced beyond the one in hand, topped up
// when half of them are taken.
constexpr std::size_t FilesAheadInFolder = 32;
// Files announced ahead in the folders that come next in the walk's order,
// at most, and how many of those folders are listed and made ahead.
constexpr std::size_t FilesAheadOfWalk = 224;
constexpr std::size_t FoldersAhead = 8;
// Copies made ahead and not yet taken that the layer holds at most (each
// holds a descriptor), and the descriptors it leaves for the run's own
// opens below the limit of open files the run has.
constexpr std::size_t MostHeldCopies = 256;
constexpr std::size_t DescriptorReserve = 160;
// Jobs queued before the workers are woken for them.
constexpr unsigned WakeEvery = 8;

}  // namespace aclone
