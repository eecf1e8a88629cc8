# Compiler flags shared by every target of the project.
add_library(quarnel_flags INTERFACE)
# -ffp-contract=off: no fused multiply-adds, so that scores and word-graph
# sums round as the reference's separate multiplications and additions do,
# whatever instructions the machine has.
target_compile_options(quarnel_flags INTERFACE
  -Wall -Wextra -Wshadow -Wconversion -Wpedantic -ffp-contract=off)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang's -Wconversion also takes in -Wsign-conversion, which GCC's does
  # not; the fuzz build warns as the others do.
  target_compile_options(quarnel_flags INTERFACE -Wno-sign-conversion)
endif()
if(QUARNEL_SANITIZE)
  target_compile_options(quarnel_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(quarnel_flags INTERFACE -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis misreads the instrumented code: it reports moves of
    # std::variant members as reads of uninitialised strings.  The plain build
    # keeps the warning.
    target_compile_options(quarnel_flags INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()
if(QUARNEL_TSAN)
  target_compile_options(quarnel_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(quarnel_flags INTERFACE -fsanitize=thread)
endif()
if(QUARNEL_FUZZ)
  # Every library is instrumented for coverage-guided fuzzing; only the fuzz
  # executables link libFuzzer's main (fuzz/CMakeLists.txt).
  target_compile_options(quarnel_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(quarnel_flags INTERFACE -fsanitize=address,undefined)
endif()
