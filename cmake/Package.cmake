# Debian package: `cpack -G DEB` in the build directory makes
# udiskapi_<version>_<arch>.deb of everything the install rules install
# (library, header, pkg-config and CMake files, tool, man pages, udev rule,
# bash completion), installed below /usr, with its dependencies worked out by
# dpkg-shlibdeps.
set(UDISK_PACKAGE_CONTACT "UDiskApi maintainers <udiskapi@localhost>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME udiskapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${UDISK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host interface and tool for the secure USB flash disk")
set(CPACK_PACKAGE_DESCRIPTION "UDiskApi drives a secure USB flash disk (public, encrypted, CD-ROM and hidden
partitions, several passwords, an SM2 key pair) through vendor SCSI commands.
This package holds the shared library libudiskapi with its header, pkg-config
and CMake files, the udisk command-line tool with a virtual device for work
without hardware and its bash completion, the man pages udisk(1) and
udiskapi(3), and a udev rule that gives the user at the seat access to the
device.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file (and the ldconfig trigger) for programs built against the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
