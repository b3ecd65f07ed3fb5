# The manual pages with the project's version and release day, and the Debian
# package that `cpack -G DEB` makes in the build folder.

# The release day, on the pages, and the same day as the Debian changelog
# writes it.
set(BYTETOOLS_RELEASE_DAY 2026-12-23)
set(BYTETOOLS_RELEASE_DATE "Wed, 23 Dec 2026 00:00:00 +0000")

# The pages are configured into the build folder, so that their header line
# shows the release day and the version set in project().
foreach(program Eolfix Numscan Pairscan)
  configure_file(man/${program}.1 man/${program}.1 @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

set(BYTETOOLS_AUTHORS "The bytetools developers")
set(BYTETOOLS_CONTACT "${BYTETOOLS_AUTHORS} <bytetools@example.org>")

# What only the package holds: the copyright file, the Debian changelog, and
# README.md and NEWS as its documents, as the package of debian/ holds them.
# A plain `cmake --install` leaves them out. The copyright file is made from
# LICENSE: its first line names the holders, the rest is the licence, which
# Debian's format indents by one blank, with "." for an empty line.
set(BYTETOOLS_PACKAGE_DOCS ${CMAKE_CURRENT_BINARY_DIR}/package_docs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE BYTETOOLS_LICENSE)
if(NOT BYTETOOLS_LICENSE MATCHES "^Copyright ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE does not begin with a line \"Copyright YEAR HOLDERS\" and a blank line")
endif()
set(BYTETOOLS_COPYRIGHT_HOLDERS "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" BYTETOOLS_LICENSE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " BYTETOOLS_LICENSE_TEXT " ${BYTETOOLS_LICENSE_TEXT}")
file(CONFIGURE OUTPUT ${BYTETOOLS_PACKAGE_DOCS}/copyright @ONLY CONTENT
[[Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: @PROJECT_NAME@
Upstream-Contact: @BYTETOOLS_CONTACT@

Files: *
Copyright: @BYTETOOLS_COPYRIGHT_HOLDERS@
License: Expat
@BYTETOOLS_LICENSE_TEXT@
]])
file(CONFIGURE OUTPUT ${BYTETOOLS_PACKAGE_DOCS}/changelog @ONLY CONTENT
[[@PROJECT_NAME@ (@PROJECT_VERSION@) unstable; urgency=medium

  * First release: Eolfix, Numscan and Pairscan with their manual pages.

 -- @BYTETOOLS_CONTACT@  @BYTETOOLS_RELEASE_DATE@
]])

# Runs in the package's staging tree after the install step. Debian wants
# the programs stripped of their symbols and of the compiler's notes, the
# pages, the changelog and the documents compressed without a name or time
# stamp, the copyright file beside the changelog.
set(BYTETOOLS_PACKAGE_STAGING ${CMAKE_CURRENT_BINARY_DIR}/package_staging.cmake)
file(CONFIGURE OUTPUT ${BYTETOOLS_PACKAGE_STAGING} @ONLY CONTENT
[[# Without it CPack would make a package that names no dependencies.
find_program(shlibdeps dpkg-shlibdeps)
if(NOT shlibdeps)
  message(FATAL_ERROR "dpkg-shlibdeps (Debian package dpkg-dev) computes the package's dependencies")
endif()
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/@CMAKE_INSTALL_DATAROOTDIR@/doc/@PROJECT_NAME@")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY "@BYTETOOLS_PACKAGE_DOCS@/copyright" "@BYTETOOLS_PACKAGE_DOCS@/changelog"
     "@CMAKE_CURRENT_SOURCE_DIR@/README.md" "@CMAKE_CURRENT_SOURCE_DIR@/NEWS"
     DESTINATION "${doc}" FILE_PERMISSIONS ${readable})
# The Debian package's lintian overrides, which say why a tag does not apply.
set(overrides "${root}/@CMAKE_INSTALL_DATAROOTDIR@/lintian/overrides/@PROJECT_NAME@")
file(MAKE_DIRECTORY "${root}/@CMAKE_INSTALL_DATAROOTDIR@/lintian/overrides")
file(COPY_FILE "@CMAKE_CURRENT_SOURCE_DIR@/debian/bytetools.lintian-overrides" "${overrides}")
file(CHMOD "${overrides}" PERMISSIONS ${readable})
# Every folder 0755, whatever the umask of the packaging run.
file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY_PERMISSIONS
     ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
file(GLOB programs "${root}/@CMAKE_INSTALL_BINDIR@/*")
execute_process(COMMAND "@CMAKE_STRIP@" --remove-section=.comment --remove-section=.note
                ${programs} COMMAND_ERROR_IS_FATAL ANY)
file(GLOB pages "${root}/@CMAKE_INSTALL_MANDIR@/man1/*.1")
execute_process(COMMAND gzip -9nf ${pages} "${doc}/changelog" "${doc}/README.md" "${doc}/NEWS"
                COMMAND_ERROR_IS_FATAL ANY)
]])

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_CONTACT "${BYTETOOLS_CONTACT}")
set(CPACK_PACKAGE_VENDOR "${BYTETOOLS_AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "tools that look into files byte by byte and repair line ends")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Three command-line programs. All of them write their messages with DOS line
ends (CR LF), take every argument exactly as the shell passes it and never
change their input files.

Eolfix copies a text file so that every line ends with CR LF.

Numscan lists every offset in a file where an integer is stored in 1 to 4
bytes, least or most significant byte first.

Pairscan compares two files byte by byte on the terminal and lists every run
of differing offsets with the values of both files.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PRE_BUILD_SCRIPTS ${BYTETOOLS_PACKAGE_STAGING})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
