# Run by cpack after it has installed the package's files into its staging
# folder and stripped the binary: removes the .comment and .note sections,
# which `strip` alone keeps (as dh_strip does).
file(GLOB_RECURSE binaries LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/aclone")
if(NOT binaries)
  message(FATAL_ERROR "strip.cmake: no bin/aclone below ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(binary IN LISTS binaries)
  execute_process(COMMAND "${CPACK_ACLONE_STRIP}" --remove-section=.comment --remove-section=.note "${binary}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip.cmake: ${CPACK_ACLONE_STRIP} fails on ${binary}")
  endif()
endforeach()
