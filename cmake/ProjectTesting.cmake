# Test helpers: every test program is a GoogleTest binary whose cases ctest names
# "<prefix>.<Suite>.<Case>", so `ctest -R libtarn` selects one part of the system.
include_guard(GLOBAL)

enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# A build target per label ("tests-tsan", ...) builds only the programs carrying it,
# so a sanitizer run need not build the whole tree.
function(_project_label_target label target)
  if(NOT TARGET tests-${label})
    add_custom_target(tests-${label})
  endif()
  add_dependencies(tests-${label} ${target})
endfunction()

# add_project_test(NAME <target> PREFIX <ctest prefix>
#                  SOURCES <files...> [LIBRARIES <libs...>] [LABEL <labels...>]
#                  [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value>] [PROCESSORS <n>])
# LABEL "tsan" and "asan" mark the suites that CI also runs under ThreadSanitizer and under
# AddressSanitizer.
function(add_project_test)
  cmake_parse_arguments(T "" "NAME;PREFIX;TIMEOUT;ENVIRONMENT;PROCESSORS" "SOURCES;LIBRARIES;LABEL" ${ARGN})
  if(NOT T_NAME OR NOT T_PREFIX OR NOT T_SOURCES)
    message(FATAL_ERROR "add_project_test needs NAME, PREFIX and SOURCES")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE project_options GTest::gtest GTest::gmock GTest::gtest_main
                                          ${T_LIBRARIES})
  # Tests are selected by name prefix (ctest -R) and, for sanitizer runs, by label.
  # One environment entry at most: list values do not survive discovery.
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    list(APPEND _props ENVIRONMENT ${T_ENVIRONMENT})
  endif()
  # Cores a test keeps busy, so that ctest -j does not run more of them at once than fit.
  if(T_PROCESSORS)
    list(APPEND _props PROCESSORS ${T_PROCESSORS})
  endif()
  gtest_discover_tests(${T_NAME}
      TEST_PREFIX "${T_PREFIX}."
      NO_PRETTY_VALUES
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_LIST ${T_NAME}_TESTS
      PROPERTIES ${_props})
  # Labels are set by a script that ctest reads after the discovered tests, since the
  # discovery passes its properties on as a flat list, where a list of labels falls apart.
  if(T_LABEL)
    set(_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
    file(WRITE ${_script}
        "foreach(_test IN LISTS ${T_NAME}_TESTS)\n"
        "  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${T_LABEL}\")\n"
        "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
    foreach(_label IN LISTS T_LABEL)
      _project_label_target(${_label} ${T_NAME})
    endforeach()
  endif()
endfunction()

# add_project_script_test(NAME <ctest name> COMMAND <cmd...> [LABELS <labels...>] [DEPENDS <targets...>]
#                         [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value...>])
# For checks that are not GoogleTest programs (whole-program runs, link checks).
function(add_project_script_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS;DEPENDS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  foreach(label IN LISTS T_LABELS)
    foreach(dep IN LISTS T_DEPENDS)
      _project_label_target(${label} ${dep})
    endforeach()
  endforeach()
endfunction()

# add_project_benchmark(NAME <target> SOURCES <files...> [LIBRARIES <libs...>])
# Benchmarks are built with everything else but never run by ctest: bin/<target>.
function(add_project_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE project_options benchmark::benchmark benchmark::benchmark_main
                                          ${B_LIBRARIES})
endfunction()

# add_header_check(NAME <target> LIBRARIES <libs...>
#                  [HEADERS <include paths...>] [INCLUDE_DIR <dir> GLOB <patterns...>]
#                  [EXTRA_SOURCES <files...>])
# Compiles every listed public header alone in a source of its own, so a header that needs
# something it does not include itself fails the build. GLOB patterns are relative to
# INCLUDE_DIR; EXTRA_SOURCES add checks of headers used together.
function(add_header_check)
  cmake_parse_arguments(H "" "NAME;INCLUDE_DIR" "LIBRARIES;HEADERS;GLOB;EXTRA_SOURCES" ${ARGN})
  set(_headers ${H_HEADERS})
  foreach(pattern IN LISTS H_GLOB)
    file(GLOB _found RELATIVE ${H_INCLUDE_DIR} CONFIGURE_DEPENDS ${H_INCLUDE_DIR}/${pattern})
    list(APPEND _headers ${_found})
  endforeach()
  list(SORT _headers)
  set(_sources ${H_EXTRA_SOURCES})
  foreach(header IN LISTS _headers)
    string(MAKE_C_IDENTIFIER ${header} _id)
    set(_source ${CMAKE_CURRENT_BINARY_DIR}/${H_NAME}/${_id}.cpp)
    file(CONFIGURE OUTPUT ${_source} CONTENT "#include \"${header}\"\n")
    list(APPEND _sources ${_source})
  endforeach()
  add_library(${H_NAME} OBJECT ${_sources})
  target_link_libraries(${H_NAME} PRIVATE project_options ${H_LIBRARIES})
endfunction()
