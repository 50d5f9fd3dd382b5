# The Debian packages (scripts/package.sh), one per program from the one
# build, with CPack's component packaging:
#   talvovpd   the tool, its man page, the README, hardware.md, sim-machine.md
#              and the examples (machine files and the master image);
#   talvoimg   the offline image workbench and its man page;
#   talvoline  the production line station, its PostgreSQL module (installed
#              by line/store/ into its component), its man page and
#              talvoline.md; it depends on the talvovpd of the same version,
#              which it runs.
# Each has its copyright file (packaging/copyright) and changelog.Debian.gz
# under /usr/share/doc/PACKAGE. Run-time dependencies come from dpkg-shlibdeps
# on each program's own libraries, so that only talvoline pulls the database
# libraries. package_prepare.cmake strips the programs and compresses what
# Debian keeps compressed before CPack packs the trees.
include(GNUInstallDirs)

set(TALVOVPD_PACKAGES talvovpd talvoimg talvoline)
# The Debian revision, the packaging's own count for one release: "1~" and
# the project's name, so that a distribution's own package of the release
# (revision 1) ranks above these builds of the project, and so that no one
# mistakes them for an upload to Debian (whose first revision closes a bug).
set(TALVOVPD_DEB_REVISION 1~talvovpd1)
set(TALVOVPD_DEB_VERSION ${PROJECT_VERSION}-${TALVOVPD_DEB_REVISION})
set(TALVOVPD_MAINTAINER "The talvovpd maintainers <maintainers@talvovpd.example.org>")

# The changelog's entry for this release, dated TALVOVPD_RELEASE_DATE.
execute_process(COMMAND date -u -R -d "${TALVOVPD_RELEASE_DATE} 00:00:00 UTC"
  OUTPUT_VARIABLE TALVOVPD_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE date_status)
if(NOT date_status EQUAL 0)
  message(FATAL_ERROR "date cannot read TALVOVPD_RELEASE_DATE ${TALVOVPD_RELEASE_DATE}")
endif()
set(TALVOVPD_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${TALVOVPD_CHANGELOG} @ONLY)

foreach(package ${TALVOVPD_PACKAGES})
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(TARGETS ${package} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${package})
  install(FILES ${TALVOVPD_MAN_DIR}/${package}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT ${package})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${TALVOVPD_CHANGELOG}
    DESTINATION ${doc_dir} COMPONENT ${package})
endforeach()

set(TALVOVPD_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/talvovpd)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/hardware.md
  ${PROJECT_SOURCE_DIR}/docs/sim-machine.md DESTINATION ${TALVOVPD_DOC_DIR} COMPONENT talvovpd)
file(GLOB TALVOVPD_EXAMPLES ${PROJECT_SOURCE_DIR}/examples/*.toml
  ${PROJECT_SOURCE_DIR}/examples/*.raw ${PROJECT_SOURCE_DIR}/examples/README.md)
install(FILES ${TALVOVPD_EXAMPLES} DESTINATION ${TALVOVPD_DOC_DIR}/examples COMPONENT talvovpd)
install(FILES ${PROJECT_SOURCE_DIR}/docs/talvoline.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/talvoline COMPONENT talvoline)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${TALVOVPD_PACKAGES})
set(CPACK_PACKAGE_NAME talvovpd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TALVOVPD_DEB_REVISION})
set(CPACK_PACKAGE_CONTACT "${TALVOVPD_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_TALVOLINE_DEPENDS talvovpd)
foreach(package ${TALVOVPD_PACKAGES})
  string(TOUPPER ${package} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SOURCE talvovpd)
  # The first line is the synopsis, the rest the extended description.
  file(READ ${PROJECT_SOURCE_DIR}/packaging/${package}.description CPACK_DEBIAN_${upper}_DESCRIPTION)
endforeach()
# Directories as Debian has them, whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_TALVOVPD_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_prepare.cmake)
include(CPack)
