# The Windows build: the same program code on the real Win32 API, linked into
# one self-contained aclone.exe (no MinGW runtime DLLs needed beside it).

# The program's Russian texts are kept as UTF-8 in the sources and compiled to
# the Windows-1251 bytes that the program writes and shows.
target_compile_options(aclone_core PRIVATE -fexec-charset=CP1251)
# Keep the Windows headers lean; the Win32 functions are called by their
# explicit A/W names.
target_compile_definitions(aclone_core PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(aclone_core PUBLIC user32 advapi32)

add_executable(aclone src/main/entry_windows.cpp)
target_compile_options(aclone PRIVATE -fexec-charset=CP1251)
target_compile_definitions(aclone PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(aclone PRIVATE aclone_core)
target_link_options(aclone PRIVATE -static -static-libgcc -static-libstdc++)
