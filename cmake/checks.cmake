# Builds for hunting memory faults, chosen at configure time:
#   -DVORLIX_SANITIZE=ON  AddressSanitizer with UndefinedBehaviorSanitizer on
#                         every target; any report stops the program.
#   -DVORLIX_VALGRIND=ON  CTest runs every test program under valgrind's
#                         memcheck; a memory error or a leak fails the test.
#   -DVORLIX_FUZZ=ON      (clang) the libFuzzer targets of fuzz/, with
#                         coverage instrumentation on the library as well.
option(VORLIX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VORLIX_VALGRIND "Run the tests under valgrind memcheck" OFF)
option(VORLIX_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(VORLIX_SANITIZE AND VORLIX_VALGRIND)
  message(FATAL_ERROR "VORLIX_SANITIZE and VORLIX_VALGRIND do not mix: build one folder for each")
endif()

if(VORLIX_SANITIZE)
  set(_vorlix_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_vorlix_sanitizers})
  add_link_options(${_vorlix_sanitizers})
  add_compile_definitions(VORLIX_SANITIZED=1)
endif()

# Four idioms of stb's that UBSan reports and x86-64 compilers build as
# meant: stb_image_write's JPEG bit writer shifts bits out of the top of an
# int, stb_image_resize2 stores 8 bytes at a time at unaligned addresses,
# stb_image's PSD white-matte removal converts out-of-range floats to bytes
# (a wrong but fixed value from the file's own data, nothing read from
# memory), and a PNG whose first IDAT chunk is empty (which PNG allows) has
# stb_image copy its 0 bytes to the data buffer it has not made yet: a null
# pointer plus 0 and a memcpy of 0 bytes to null, no byte touched. Those
# checks stay off for stb's code (the library's copy and the tests' oracle),
# and so does GCC's object-size check, which misreads stb_image_resize2's
# choice between two tables of eight functions ("insufficient space" for an
# index it has just bounded).
set(VORLIX_STB_SANITIZER_EXEMPTIONS "")
if(VORLIX_SANITIZE)
  set(VORLIX_STB_SANITIZER_EXEMPTIONS
      -fno-sanitize=shift-base,alignment,float-cast-overflow,object-size,pointer-overflow,nonnull-attribute)
endif()

if(VORLIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VORLIX_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Clang links its sanitizer and fuzzer runtimes into executables only, so the
# shared library resolves those symbols when a program loads it.
set(VORLIX_LIBRARY_SELF_CONTAINED ON)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (VORLIX_SANITIZE OR VORLIX_FUZZ))
  set(VORLIX_LIBRARY_SELF_CONTAINED OFF)
endif()

if(VORLIX_VALGRIND)
  find_program(VORLIX_VALGRIND_PROGRAM valgrind REQUIRED)
  # Every executable built from here on runs under memcheck when CTest starts it.
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${VORLIX_VALGRIND_PROGRAM};--quiet;--error-exitcode=99;--leak-check=full;--errors-for-leak-kinds=definite,indirect;--show-leak-kinds=definite,indirect")
  add_compile_definitions(VORLIX_UNDER_VALGRIND=1)
endif()
