# Install layout and the Debian package. `cmake --install` lays out a normal prefix; `cpack -G DEB`
# (run from the build folder) makes a .deb for /usr whose dependencies dpkg-shlibdeps reads off the
# installed binaries, beside those of the libraries loaded at first use.
include(GNUInstallDirs)

# Programs that only the helper's own tests and demos run stay off the user's PATH.
set(QIVO_PRIVATE_BINDIR "lib/qivo-mcp")
set(QIVO_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/qivo-mcp")

# The token tool is how a user makes the bearer token of HTTP mode, so it sits beside the helper.
install(TARGETS qivo-mcp qivo-mcp-token RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS qivo-bridge-peer RUNTIME DESTINATION ${QIVO_PRIVATE_BINDIR})

# Man pages ship compressed, as Debian installs them (-n: no name or time stamp, so builds repeat).
find_program(QIVO_GZIP gzip REQUIRED)
set(QIVO_COMPRESSED_MAN_PAGES "")
foreach(page qivo-mcp.1 qivo-mcp-token.1)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
                     COMMAND ${QIVO_GZIP} -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/doc/${page} > ${compressed}
                     DEPENDS doc/${page} VERBATIM)
  list(APPEND QIVO_COMPRESSED_MAN_PAGES ${compressed})
endforeach()
add_custom_target(man-pages ALL DEPENDS ${QIVO_COMPRESSED_MAN_PAGES})
install(FILES ${QIVO_COMPRESSED_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(DIRECTORY examples/clients/ DESTINATION ${QIVO_DOCDIR}/examples/clients)

# The maintainer of the package and of its changelog entries; a packager sets their own.
set(QIVO_MAINTAINER "Qivo MCP maintainers <qivo-mcp@example.org>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
set(QIVO_DEBIAN_REVISION 1)

# The Debian changelog comes from CHANGELOG.md; the settings file changes only when the maintainer
# does, so a new maintainer remakes it and nothing else does.
set(QIVO_DEBIAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)
file(CONFIGURE OUTPUT ${QIVO_DEBIAN_DIR}/changelog-settings.txt CONTENT "${QIVO_MAINTAINER}\n")
add_custom_command(
  OUTPUT ${QIVO_DEBIAN_DIR}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md -DPACKAGE=qivo-mcp
          -DREVISION=${QIVO_DEBIAN_REVISION} -DMAINTAINER=${QIVO_MAINTAINER}
          -DOUTPUT=${QIVO_DEBIAN_DIR}/changelog.Debian -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/DebianChangelog.cmake
  COMMAND ${QIVO_GZIP} -9nf ${QIVO_DEBIAN_DIR}/changelog.Debian
  DEPENDS CHANGELOG.md cmake/DebianChangelog.cmake ${QIVO_DEBIAN_DIR}/changelog-settings.txt VERBATIM)
# The installed README speaks of the installed programs: the repository's own parts are left out.
add_custom_command(
  OUTPUT ${QIVO_DEBIAN_DIR}/README.md
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/README.md -DOUTPUT=${QIVO_DEBIAN_DIR}/README.md
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/InstalledReadme.cmake
  DEPENDS README.md cmake/InstalledReadme.cmake VERBATIM)
add_custom_target(package-docs ALL DEPENDS ${QIVO_DEBIAN_DIR}/changelog.Debian.gz ${QIVO_DEBIAN_DIR}/README.md)
install(FILES cmake/debian/copyright ${QIVO_DEBIAN_DIR}/changelog.Debian.gz ${QIVO_DEBIAN_DIR}/README.md
        DESTINATION ${QIVO_DOCDIR})
install(FILES cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME qivo-mcp)
install(DIRECTORY examples/demo-library/ DESTINATION ${QIVO_DOCDIR}/examples/demo-library)

# The service unit names the helper by its installed path, which only the install run knows (cpack
# installs for /usr into a staging DESTDIR), so the unit is written then.
install(FILES examples/systemd/qivo-mcp.socket DESTINATION lib/systemd/user)
install(CODE "set(QIVO_SERVICE_UNIT [[${CMAKE_CURRENT_SOURCE_DIR}/examples/systemd/qivo-mcp.service]])
              set(QIVO_BINDIR [[${CMAKE_INSTALL_BINDIR}]])")
install(CODE [[
  set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/qivo-mcp.service")
  message(STATUS "Installing: ${unit}")
  file(READ "${QIVO_SERVICE_UNIT}" text)
  string(REPLACE "ExecStart=/usr/bin/qivo-mcp " "ExecStart=${CMAKE_INSTALL_PREFIX}/${QIVO_BINDIR}/qivo-mcp " text "${text}")
  file(WRITE "${unit}" "${text}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
]])

set(CPACK_PACKAGE_NAME "qivo-mcp")
set(CPACK_PACKAGE_VENDOR "Qivo")
set(CPACK_PACKAGE_CONTACT "${QIVO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server for the Qivo meeting recorder's library")
# Lines of the extended description stay under 80 columns, as dpkg shows them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "An AI agent's MCP client starts qivo-mcp over standard input and output,"
       "or reaches it over a socket-activated HTTP listener on 127.0.0.1 (systemd"
       "user units included). It reads meetings, transcripts, summaries and tasks"
       "from the library on disk and forwards changes to the running app over a"
       "local authenticated bridge.")
set(CPACK_INSTALL_PREFIX "/usr")
# With a DESTDIR the install run sees the real prefix, which the service unit needs.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QIVO_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: the libraries loaded at their first use (cmake/LoadedLibraries.cmake).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${QIVO_LOADED_DEPENDS}")
# The socket-activated service needs a systemd user manager; stdio mode does not.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")
include(CPack)
