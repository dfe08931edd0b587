# The Debian packages, one per install component, built by CPack's DEB
# generator (cpack, or the "package" target). Included after every folder, so
# that it sees every component; a component that no folder installs (the
# command-line tool in a build without it) makes no package.
set(debian ${PROJECT_SOURCE_DIR}/data/debian)
# Read here, so configuring again when they change.
file(GLOB_RECURSE debian_inputs ${debian}/changelog ${debian}/*lintian-overrides)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${debian_inputs})

# The changelog's top entry gives the packages' version: the project's
# version and the Debian revision.
file(STRINGS ${debian}/changelog top LIMIT_COUNT 1)
if(NOT top MATCHES "^portpeek \\(([^ ()-]+)-([A-Za-z0-9.+~]+)\\) ")
    message(FATAL_ERROR "data/debian/changelog: the first line is not \"portpeek (VERSION-REVISION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "data/debian/changelog: its top entry is version ${CMAKE_MATCH_1}, "
                        "the project's is ${PROJECT_VERSION}: add an entry for this version")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

set(portpeek_packages portpeek libcardlnk1 libcardlnk-dev cardlnk python3-cardlnk)
get_cmake_property(components COMPONENTS)
foreach(component IN LISTS components)
    if(NOT component IN_LIST portpeek_packages)
        message(WARNING "Files are installed as component \"${component}\", which is none of the "
                        "packages (${portpeek_packages}): give their install() a COMPONENT")
    endif()
endforeach()

# Every package carries the copyright and the changelog in its own doc folder.
# Only the packages get them: a plain "cmake --install" leaves them out.
foreach(package IN LISTS portpeek_packages)
    if(NOT package IN_LIST components)
        continue()
    endif()
    set(doc ${CMAKE_INSTALL_DATADIR}/doc/${package})
    install(FILES ${debian}/copyright ${PROJECT_BINARY_DIR}/data/debian/changelog.Debian.gz
        DESTINATION ${doc} COMPONENT ${package} EXCLUDE_FROM_ALL)
    # The overrides of every package, then the package's own.
    file(READ ${debian}/lintian-overrides overrides)
    if(EXISTS ${debian}/${package}/lintian-overrides)
        file(READ ${debian}/${package}/lintian-overrides own)
        string(APPEND overrides "${own}")
    endif()
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/data/debian/lintian/${package} CONTENT "${overrides}")
    install(FILES ${PROJECT_BINARY_DIR}/data/debian/lintian/${package}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${package} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME portpeek)
set(CPACK_PACKAGE_VENDOR "Portpeek developers")
set(CPACK_PACKAGE_CONTACT "Portpeek developers <portpeek@example.org>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Debian's packages live under /usr whatever prefix the build was configured
# with; the install rules' destinations are relative, so they follow.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE portpeek)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each package's description starts with its own synopsis line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")

# Dependencies on system libraries come from dpkg-shlibdeps; the program and
# the tool find the driver library in the library package's staging folder
# (a sibling of theirs) and depend on that package of the same version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../libcardlnk1/usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Stripped binaries; their debug symbols go to a -dbgsym package each, which
# a script puts right after CPack made it.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PortpeekDbgsym.cmake)

set(CPACK_DEBIAN_PORTPEEK_PACKAGE_NAME portpeek)
set(CPACK_DEBIAN_PORTPEEK_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_PORTPEEK_DEPENDS libcardlnk1)
set(CPACK_DEBIAN_PORTPEEK_DESCRIPTION "Read and write the byte registers of I/O cards by hand
Portpeek is a small single-window tool for reading and writing the
byte-wide registers of plug-in I/O cards by hand, through the card driver
library libcardlnk, which serves simulated cards or the machine's PCI
devices.")

set(CPACK_DEBIAN_LIBCARDLNK1_PACKAGE_NAME libcardlnk1)
set(CPACK_DEBIAN_LIBCARDLNK1_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# ... for the library's package alone.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PortpeekCPackProject.cmake)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBCARDLNK1_PACKAGE_CONTROL_EXTRA ${debian}/libcardlnk1/triggers ${debian}/libcardlnk1/symbols)
# The library loads libpci only when the PCI backend is chosen: the simulated
# cards work without it, so it is recommended (installed by default) rather
# than required.
set(CPACK_DEBIAN_LIBCARDLNK1_PACKAGE_RECOMMENDS libpci3)
set(CPACK_DEBIAN_LIBCARDLNK1_DESCRIPTION "I/O card driver library
libcardlnk lists the plug-in I/O cards of a machine and reads and writes
their byte-wide registers through four C functions. It serves simulated
cards, configured in an INI file, or the machine's PCI devices through
Linux sysfs.")

set(CPACK_DEBIAN_LIBCARDLNK-DEV_PACKAGE_NAME libcardlnk-dev)
set(CPACK_DEBIAN_LIBCARDLNK-DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_LIBCARDLNK-DEV_DEPENDS libcardlnk1)
set(CPACK_DEBIAN_LIBCARDLNK-DEV_DESCRIPTION "I/O card driver library - development files
libcardlnk lists the plug-in I/O cards of a machine and reads and writes
their byte-wide registers through four C functions.

This package holds the C header, the development link and the pkg-config
file for building programs against the library.")

set(CPACK_DEBIAN_CARDLNK_PACKAGE_NAME cardlnk)
set(CPACK_DEBIAN_CARDLNK_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_CARDLNK_DEPENDS libcardlnk1)
set(CPACK_DEBIAN_CARDLNK_DESCRIPTION "Read and write the byte registers of I/O cards from a shell
cardlnk lists the plug-in I/O cards that the driver library libcardlnk
reports and reads and writes their byte-wide registers from the command
line, for scripts and for machines without a desktop.")

set(CPACK_DEBIAN_PYTHON3-CARDLNK_PACKAGE_NAME python3-cardlnk)
set(CPACK_DEBIAN_PYTHON3-CARDLNK_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON3-CARDLNK_DEPENDS libcardlnk1)
# The extension is built for one Python 3 version's ABI.
set(CPACK_DEBIAN_PYTHON3-CARDLNK_PACKAGE_DEPENDS "${PORTPEEK_PYTHON_DEPENDS}")
set(CPACK_DEBIAN_PYTHON3-CARDLNK_DESCRIPTION "Read and write the registers of I/O cards from Python
The Python 3 module cardlnk lists the plug-in I/O cards that the driver
library libcardlnk reports and reads and writes their registers: single
registers and ranges of 8, 16 and 32 bits, masked and verified writes,
waits, dumps, and register maps with named registers and bit fields.")

include(CPack)
