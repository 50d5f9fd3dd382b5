# The Debian package (scripts/package.sh): the programs, their man pages,
# the README and the guides under /usr/share/doc/talvovpd, and the example
# image and machine files beside them. Run-time dependencies are found by
# dpkg-shlibdeps from the linked libraries; the man pages are packed
# compressed (package_gzip_man.cmake).
include(GNUInstallDirs)

set(TALVOVPD_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/talvovpd)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TALVOVPD_DOC_DIR})
file(GLOB TALVOVPD_GUIDES ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${TALVOVPD_GUIDES} DESTINATION ${TALVOVPD_DOC_DIR})
file(GLOB TALVOVPD_EXAMPLES ${PROJECT_SOURCE_DIR}/examples/*.toml
  ${PROJECT_SOURCE_DIR}/examples/*.raw ${PROJECT_SOURCE_DIR}/examples/README.md)
install(FILES ${TALVOVPD_EXAMPLES} DESTINATION ${TALVOVPD_DOC_DIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvovpd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "talvovpd maintainers <talvovpd@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "EEPROM service and manufacturing tool for Talvo Gigabit Ethernet adapters")
set(CPACK_PACKAGE_DESCRIPTION
  "talvovpd reads, programs, verifies and erases the serial configuration EEPROM of\
 PCI and PCI Express adapters built on the Talvo controller family, gives boards their MAC\
 addresses, and runs on the Linux host or on a simulated machine. talvoimg shows, checks,\
 compares and patches EEPROM image files offline. talvoline programs the boards of a\
 production station with the tool, each with its own block of MAC addresses from a pool, and\
 keeps the production log.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_gzip_man.cmake)
include(CPack)
