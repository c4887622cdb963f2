# -DVORLIX_WERROR=ON (on in CI) turns every warning into an error for the
# code we ship: the library, the command line and the bindings' targets,
# built with the warning set the library has always used. stb's own code
# (vorlix_stb) is compiled without warnings and stays out of it.
option(VORLIX_WERROR "Fail the build on any warning in src/, tools/ and bindings/" OFF)
set(VORLIX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)

function(_vorlix_werror_targets dir)
  if(NOT EXISTS "${dir}")
    return()
  endif()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT target STREQUAL "vorlix_stb" AND type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${VORLIX_WARNINGS} -Werror)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _vorlix_werror_targets("${sub}")
  endforeach()
endfunction()

if(VORLIX_WERROR)
  foreach(dir src tools bindings/python)
    get_property(_added DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY SUBDIRECTORIES)
    if("${PROJECT_SOURCE_DIR}/${dir}" IN_LIST _added)
      _vorlix_werror_targets("${PROJECT_SOURCE_DIR}/${dir}")
    endif()
  endforeach()
endif()
