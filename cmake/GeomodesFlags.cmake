# Compiler flags for the whole project.
#
# Floating-point policy: no FMA contraction, no unsafe math, no tuning for
# the build host.
# The single-precision routines are compared bit for bit, and contraction
# would change their rounding. SIMD kernels use target attributes instead.
add_compile_options(-Wall -Wextra -ffp-contract=off)

if(GEOMODES_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(GEOMODES_TSAN)
  if(GEOMODES_SANITIZE)
    message(FATAL_ERROR "GEOMODES_TSAN and GEOMODES_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(GEOMODES_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "GEOMODES_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # Coverage for libFuzzer everywhere; the fuzz programs add -fsanitize=fuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Only the portable forms of the vector kernels, as on a processor other
# than x86-64: to build and test those forms on an x86-64 machine.
if(GEOMODES_PORTABLE_ONLY)
  add_compile_definitions(GEOMODES_PORTABLE_ONLY)
endif()
