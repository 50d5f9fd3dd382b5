# Run by CPack on the staged trees before it packs them
# (CPACK_PRE_BUILD_SCRIPTS), doing what Debian's helpers do to a package:
# - the programs stripped of their symbols and of the .comment and .note
#   sections (the compiler's notes, which nothing at run time reads), and so
#   talvoline's PostgreSQL module, which keeps the symbols it is loaded by;
# - the man pages and the changelog compressed, and so every document over
#   4 kB under /usr/share/doc except the copyright file and the examples,
#   which stay as they are used. gzip -9n: the package does not change with
#   the build time.
set(doc_limit 4096)

function(run_or_fail)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()

# Every staged file, of every package (one tree per package under the
# temporary directory).
file(GLOB_RECURSE files "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file ${files})
  get_filename_component(name "${file}" NAME)
  if(file MATCHES "/usr/bin/[^/]+$")
    run_or_fail(${CPACK_TALVOVPD_STRIP} --remove-section=.comment --remove-section=.note
      "${file}")
  elseif(file MATCHES "/usr/lib/.*[.]so$")
    run_or_fail(${CPACK_TALVOVPD_STRIP} --remove-section=.comment --remove-section=.note
      --strip-unneeded "${file}")
  elseif(file MATCHES "/usr/share/man/.*[.][0-9]$" OR name STREQUAL "changelog.Debian")
    run_or_fail(gzip -9nf "${file}")
  elseif(file MATCHES "/usr/share/doc/" AND NOT file MATCHES "/examples/"
         AND NOT name STREQUAL "copyright")
    file(SIZE "${file}" size)
    if(size GREATER doc_limit)
      run_or_fail(gzip -9nf "${file}")
    endif()
  endif()
endforeach()
