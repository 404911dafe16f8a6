# Coverage-guided fuzz targets. With FUZZ=ON (clang only) the whole tree is compiled with
# libFuzzer's coverage, AddressSanitizer and UBSan, and the build target "fuzz-targets" builds
# every fuzz program; scripts/test.sh --fuzz runs each one on its corpus for a bounded time,
# the programs sharing that time (tests/fuzz/support/fuzz_budget.cpp).
# Without it, each fuzz program is built as a replay of its corpus, run by ctest.
include_guard(GLOBAL)

option(FUZZ "Build the fuzz targets with clang's libFuzzer, AddressSanitizer and UBSan" OFF)

if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT SANITIZE STREQUAL "")
    message(FATAL_ERROR "FUZZ=ON brings its own sanitizers: leave SANITIZE empty")
  endif()
  # Every library a fuzz program reaches is instrumented, so coverage and the sanitizers see
  # into it; a UBSan report ends the run like a crash.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX,C>:-fsanitize=fuzzer-no-link,address,undefined;-fno-sanitize-recover=all;-fno-omit-frame-pointer;-g;-O1>")
  add_link_options(-fsanitize=address,undefined)
  # What scripts/test.sh --fuzz runs: one "<program> <corpus folder>" line per target.
  set(FUZZ_MANIFEST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
  file(WRITE ${FUZZ_MANIFEST} "")
endif()

# add_fuzz_target(NAME <target> SOURCES <files...> CORPUS <folder> [PREFIX <ctest prefix>]
#                 [LIBRARIES <libs...>])
# SOURCES define LLVMFuzzerTestOneInput; CORPUS holds the seed inputs kept in the repository.
# The corpus replay is the ctest test "<prefix>.FuzzCorpus.<target>" (prefix "fuzz" unless
# given).
function(add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;CORPUS;PREFIX" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT F_PREFIX)
    set(F_PREFIX fuzz)
  endif()
  if(NOT F_NAME OR NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "add_fuzz_target needs NAME, SOURCES and CORPUS")
  endif()
  get_filename_component(_corpus ${F_CORPUS} ABSOLUTE)
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE project_options ${F_LIBRARIES})
  # What the programs share (tests/fuzz/support): checks, scratch folders, quiet logs.
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/support)
  if(FUZZ)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    # Every program takes its share of the run's time (the manifest counts the programs).
    target_sources(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/support/fuzz_budget.cpp)
    target_compile_definitions(${F_NAME} PRIVATE FUZZ_MANIFEST_PATH="${FUZZ_MANIFEST}")
    if(NOT TARGET fuzz-targets)
      add_custom_target(fuzz-targets)
    endif()
    add_dependencies(fuzz-targets ${F_NAME})
    file(APPEND ${FUZZ_MANIFEST} "${F_NAME} ${_corpus}\n")
  else()
    # Every seed input once, so the plain and sanitizer builds keep the corpus passing.
    target_sources(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_project_script_test(NAME ${F_PREFIX}.FuzzCorpus.${F_NAME} COMMAND ${F_NAME} ${_corpus} LABELS asan DEPENDS ${F_NAME})
  endif()
endfunction()
