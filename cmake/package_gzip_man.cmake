# Run by CPack before it packs (CPACK_PRE_BUILD_SCRIPTS): the man pages in
# the staging tree compressed as Debian keeps them (gzip -9n, so that the
# package does not change with the build time).
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man1/*.1")
foreach(page ${pages})
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endforeach()
