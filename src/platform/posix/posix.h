// Shared pieces of the Linux implementation of the platform layer: the one
// header that the files of the layer include, which includes the header of
// each home (each says what it holds; src/README.md names them).
//
// One namespace style in every file of the layer: the layer's own pieces
// (declared in these headers and in items.h) are defined in
// `namespace aclone::posix`, the Win32 calls (win32.h) in `namespace aclone`
// after `using namespace posix;`, and a file's own helpers in an unnamed
// namespace inside the block that uses them; nothing is qualified with
// `posix::`. The table of system calls is `aclone::posix::sys`.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/calls.h"
#include "platform/hooks.h"
#include "platform/win32.h"

#include "platform/posix/lasterror.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/names.h"
#include "platform/posix/reach.h"
#include "platform/posix/listings.h"
#include "platform/posix/volume.h"
#include "platform/posix/known.h"
#include "platform/posix/linknames.h"
#include "platform/posix/acl.h"
#include "platform/posix/attributes.h"
#include "platform/posix/signals.h"
#include "platform/posix/temporary.h"
#include "platform/posix/prepare.h"
#include "platform/posix/pool.h"
#include "platform/posix/copy.h"
#include "platform/posix/madewithrights.h"
#include "platform/posix/written.h"
#include "platform/posix/dryrun.h"
#include "platform/posix/text.h"
#include "platform/posix/status.h"
#include "platform/posix/handles.h"
#include "platform/posix/layerstate.h"
