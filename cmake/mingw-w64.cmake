# Cross-compiling for 64-bit Windows with MinGW-w64 (the posix thread model
# of Debian's g++-mingw-w64-x86-64-posix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ACLONE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ACLONE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ACLONE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ACLONE_MINGW_TRIPLET}-windres)

# Headers and libraries come from the cross tree only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ACLONE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
