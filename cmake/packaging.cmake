# Debian packages, one per install component (bash scripts/package.sh builds them):
#   daemon -> privhelper           the daemon, privhelperctl, the tools installed beside
#                                  them, units, manual pages, docs. Every install rule
#                                  without a COMPONENT lands here.
#   dev    -> libprivhelper-dev    the client library: headers, archive, CMake package,
#                                  pkg-config file
#   python -> python3-privhelper   the Python module, in lib/python3/dist-packages
# A package is filled by installing into its component; nothing here lists files.

set(PRIVHELPER_DEB_RELEASE 1)
set(PRIVHELPER_DEB_VERSION "${PROJECT_VERSION}-${PRIVHELPER_DEB_RELEASE}")
set(PRIVHELPER_MAINTAINER "privhelper developers <privhelper@example.org>")

# Every package carries the copyright and the changelog in its own doc directory,
# the changelog compressed reproducibly as Debian wants it.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
  ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
foreach(component_package daemon:privhelper dev:libprivhelper-dev python:python3-privhelper)
  string(REPLACE ":" ";" pair "${component_package}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME privhelper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "privhelper developers")
set(CPACK_PACKAGE_CONTACT "${PRIVHELPER_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon dev python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PRIVHELPER_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PRIVHELPER_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME privhelper)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
# privhelperctl loads the terminal library only for top's live view, and the daemon
# libsystemd's bus only at its first polkit question, so the shared library scan sees
# neither.
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "passwd, libncursesw${PRIVHELPER_CURSES_ABI}, libsystemd0")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_COMPONENT_DAEMON_DESCRIPTION
  "privileged helper daemon for desktop and monitoring applications
privhelperd is the one root process an application talks to when it needs
what a normal user cannot do: read any process's records and open files,
signal or renice it, start and stop logical processors, flip a kernel
switch, run a root-only tool. It listens on a local socket (started by
systemd on first use) and serves only the client it was built for, judged
by what the kernel says about the caller.
.
This package holds the daemon, its command-line client privhelperctl, the
systemd units, the manual pages and the protocol documentation. It creates
the group privhelper-client for the set-group-id deployment.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libprivhelper-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# A consumer compiles the C++20 headers and links the archive built by g++ 12: its
# standard library's headers and libstdc++ of at least that version.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libstdc++-12-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "g++ (>= 4:12) | clang (>= 1:14), pkgconf | pkg-config | cmake")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "client library of the privhelper daemon (development files)
A C++20 library for the programs that talk to privhelperd: one call per
command with the records decoded, and errors as values.
.
This package holds the headers, the static library, the CMake package
(find_package(privhelper)), the pkg-config file, the library's guide
(client.md) and an example client that builds against it.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-privhelper)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-msgpack")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "Python client of the privhelper daemon
A pure Python module over python3-msgpack for the programs that talk to
privhelperd: the same calls and records as the C++ client library.")

include(CPack)
