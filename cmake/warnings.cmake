# The warning set of the code we ship (the library, the command line and the
# bindings' targets). -DVORLIX_WERROR=ON (on in CI) turns every warning there
# into an error: vorlix_werror_targets() at the end of the top-level
# CMakeLists.txt adds the set with -Werror to every target of src/, tools/ and
# bindings/python/, once they all exist. stb's own code (vorlix_stb) is
# compiled without warnings and stays out of it.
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

function(vorlix_werror_targets)
  if(NOT VORLIX_WERROR)
    return()
  endif()
  get_property(added DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY SUBDIRECTORIES)
  foreach(dir src tools tools/intake bindings/python)
    if("${PROJECT_SOURCE_DIR}/${dir}" IN_LIST added)
      _vorlix_werror_targets("${PROJECT_SOURCE_DIR}/${dir}")
    endif()
  endforeach()
endfunction()
