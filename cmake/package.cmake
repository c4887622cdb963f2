# Debian packages with CPack (scripts/package.sh runs it), one per install
# component:
#   libvorlix0     runtime      the library alone: depends on libc, libstdc++, libgcc-s
#   libvorlix-dev  development  header, development link, .pc, CMake package
#   vorlix         cli          the command, its compressed manual page and its completion
# Each carries /usr/share/doc/PACKAGE/copyright and changelog.Debian.gz.
# libvorlix0 carries shlibs, symbols and an ldconfig trigger; no maintainer
# scripts. The dependencies are dpkg-shlibdeps' own, worked out at cpack
# time from the built files (cmake/debian/depends.cmake.in).
set(VORLIX_DEB_MAINTAINER "vorlix developers <vorlix@users.noreply.example.org>" CACHE STRING
    "The Maintainer field and changelog signature of the Debian packages")
set(VORLIX_DEB_REVISION 1 CACHE STRING "The Debian revision of the packages' version")
set(VORLIX_DEB_VERSION "${PROJECT_VERSION}-${VORLIX_DEB_REVISION}")
set(VORLIX_SOVERSION ${PROJECT_VERSION_MAJOR})
set(VORLIX_MIN_VERSION 0.1.0)  # the oldest version with every symbol of the ABI
set(_deb ${PROJECT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${_deb})

# copyright: DEP-5, the project's licence text as its Expat paragraph.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _licence)
list(REMOVE_AT _licence 0)  # "MIT License"
set(VORLIX_LICENSE_BODY "")
foreach(_line IN LISTS _licence)
  if(_line STREQUAL "")
    string(APPEND VORLIX_LICENSE_BODY " .\n")
  else()
    string(APPEND VORLIX_LICENSE_BODY " ${_line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" VORLIX_LICENSE_BODY "${VORLIX_LICENSE_BODY}")
string(REGEX REPLACE "\n$" "" VORLIX_LICENSE_BODY "${VORLIX_LICENSE_BODY}")
string(REGEX REPLACE "( \\.\n)+$" "" VORLIX_LICENSE_BODY "${VORLIX_LICENSE_BODY}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${_deb}/copyright @ONLY)
# SOURCE_DATE_EPOCH (scripts/package.sh sets the last commit's) makes it reproducible.
string(TIMESTAMP VORLIX_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${_deb}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/shlibs.in ${_deb}/shlibs @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/libvorlix0.symbols ${_deb}/symbols COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${_deb}/triggers COPYONLY)
add_custom_command(OUTPUT ${_deb}/changelog.Debian.gz
  COMMAND gzip -9nc ${_deb}/changelog > ${_deb}/changelog.Debian.gz
  DEPENDS ${_deb}/changelog VERBATIM)
add_custom_target(vorlix_deb_changelog ALL DEPENDS ${_deb}/changelog.Debian.gz)

set(_vorlix_deb_components runtime development)
if(TARGET vorlix_cli)
  list(APPEND _vorlix_deb_components cli)
endif()
set(_names_runtime libvorlix0)
set(_names_development libvorlix-dev)
set(_names_cli vorlix)
foreach(_c IN LISTS _vorlix_deb_components)
  install(FILES ${_deb}/copyright ${_deb}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_names_${_c}} COMPONENT ${_c})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_vorlix_deb_components})
set(CPACK_SET_DESTDIR ON)  # the .pc file is written for /usr, not for CPack's staging folder
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME vorlix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the vorlix developers")
# Each package's own description, first line the synopsis (no project-wide one before it).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VORLIX_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORLIX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvorlix0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "resize image files on disk (shared library)
libvorlix resizes image files on disk behind a plain C interface of
eleven functions: exact size, fit inside a box, percent, square
thumbnail, batch over a directory, and a one-line JSON report. The
stb decoders, encoders and resampler are compiled in and hidden.
.
This package contains the shared library.")
# The ldconfig trigger in place of postinst and postrm calls.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${_deb}/shlibs;${_deb}/symbols;${_deb}/triggers")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvorlix-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvorlix0 (= ${VORLIX_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "resize image files on disk (development files)
libvorlix resizes image files on disk behind a plain C interface of
eleven functions: exact size, fit inside a box, percent, square
thumbnail, batch over a directory, and a one-line JSON report.
.
This package contains the header, the development link, the
pkg-config file and the CMake package (target vorlix::vorlix).")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME vorlix)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION graphics)
# The intake loads libheif (and with it its codecs) only when it meets a
# HEIF, so it is no dependency the linker records: recommended instead.
if(VORLIX_INTAKE_HEIF_BUILT)
  set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "libheif1")
endif()
set(CPACK_COMPONENT_CLI_DESCRIPTION "resize image files on disk (command line)
vorlix resizes image files from the shell: exact size, fit inside a
box, percent, square thumbnail and batches over a folder on every
core, with a JSON information report. JPEG photos are turned upright
by their EXIF orientation and decoded at the scale they are needed.")

# Worked out when cpack runs, from the files it packs.
set(VORLIX_DEB_WORK ${_deb})
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/depends.cmake.in ${_deb}/depends.cmake.genex @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackDebDepends.cmake)
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} INPUT ${_deb}/depends.cmake.genex)
include(CPack)
