# The release, from the project version and TALVOVPD_RELEASE_DATE in the
# root CMakeLists.txt, into everything that shows it: the header the
# programs' version texts come from (talvovpd_version.h, on every target's
# include path, as app/talvovpd.h is included beyond the tool's own code),
# the man pages' headers (made from docs/*.1 into build's man/), and the
# packages (package.cmake).
string(REPLACE "-" "" TALVOVPD_RELEASE_DAY "${TALVOVPD_RELEASE_DATE}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/talvovpd_version.h.in
  ${PROJECT_BINARY_DIR}/generated/talvovpd_version.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)

set(TALVOVPD_MAN_DIR ${PROJECT_BINARY_DIR}/man)
foreach(page talvovpd talvoimg talvoline)
  configure_file(${PROJECT_SOURCE_DIR}/docs/${page}.1 ${TALVOVPD_MAN_DIR}/${page}.1 @ONLY)
endforeach()
