# Locates the stb headers: an explicit VORLIX_STB_INCLUDE_DIR, else the
# system's (when they include stb_image_resize2.h), else a copy fetched
# earlier into .deps/ of the source tree or into VORLIX_DEPS_DIR. Only with
# -DVORLIX_FETCH_STB=ON (which the scripts pass) does configure download
# anything: the pinned libstb-dev of Debian 13, through apt, into
# VORLIX_DEPS_DIR (.deps/ of the source tree unless given: the Python
# build gives its own folder, so that a read-only checkout builds).
# Defines the interface target vorlix_stb_headers.
set(VORLIX_STB_INCLUDE_DIR "" CACHE PATH
    "Folder holding stb_image.h, stb_image_write.h and stb_image_resize2.h")
option(VORLIX_FETCH_STB "Fetch the pinned stb headers into .deps/ when none are installed" OFF)

function(_vorlix_stb_complete dir result)
  set(${result} FALSE PARENT_SCOPE)
  if(dir AND EXISTS "${dir}/stb_image.h" AND EXISTS "${dir}/stb_image_write.h"
     AND EXISTS "${dir}/stb_image_resize2.h")
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

set(VORLIX_DEPS_DIR "${PROJECT_SOURCE_DIR}/.deps" CACHE PATH
    "Folder that -DVORLIX_FETCH_STB=ON fetches the stb headers into")
set(_stb_in_tree "${PROJECT_SOURCE_DIR}/.deps/stb/usr/include/stb")
set(_stb_fetched "${VORLIX_DEPS_DIR}/stb/usr/include/stb")
set(_stb_dir "")
if(VORLIX_STB_INCLUDE_DIR)
  _vorlix_stb_complete("${VORLIX_STB_INCLUDE_DIR}" _ok)
  if(NOT _ok)
    message(FATAL_ERROR "VORLIX_STB_INCLUDE_DIR=${VORLIX_STB_INCLUDE_DIR} does not hold "
                        "stb_image.h, stb_image_write.h and stb_image_resize2.h")
  endif()
  set(_stb_dir "${VORLIX_STB_INCLUDE_DIR}")
else()
  foreach(candidate /usr/include/stb /usr/local/include/stb /usr/include /usr/local/include "${_stb_in_tree}" "${_stb_fetched}")
    _vorlix_stb_complete("${candidate}" _ok)
    if(_ok)
      set(_stb_dir "${candidate}")
      break()
    endif()
  endforeach()
  if(NOT _stb_dir AND VORLIX_FETCH_STB)
    message(STATUS "stb_image_resize2.h not installed: fetching Debian 13's libstb-dev into ${VORLIX_DEPS_DIR}/stb")
    execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-stb.sh" "${VORLIX_DEPS_DIR}/stb"
                    RESULT_VARIABLE _fetch_result)
    _vorlix_stb_complete("${_stb_fetched}" _ok)
    if(NOT _fetch_result EQUAL 0 OR NOT _ok)
      message(FATAL_ERROR "scripts/fetch-stb.sh could not fetch the stb headers (see its message above)")
    endif()
    set(_stb_dir "${_stb_fetched}")
  endif()
  if(NOT _stb_dir)
    message(FATAL_ERROR
      "vorlix needs the stb headers stb_image.h, stb_image_write.h and stb_image_resize2.h "
      "(stb_image_resize2 2.12 or later; Debian 13 / Ubuntu 24.04 package libstb-dev). "
      "Point the build at them with -DVORLIX_STB_INCLUDE_DIR=/path/to/folder, or let it "
      "fetch the pinned copy into .deps/ with -DVORLIX_FETCH_STB=ON")
  endif()
endif()
message(STATUS "stb headers: ${_stb_dir}")

add_library(vorlix_stb_headers INTERFACE)
target_include_directories(vorlix_stb_headers SYSTEM INTERFACE "${_stb_dir}")
