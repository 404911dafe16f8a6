# Compiler warnings, exact floating point and the sanitizer switch shared by every target.
include_guard(GLOBAL)

set(SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (with undefined) or 'thread'")
set_property(CACHE SANITIZE PROPERTY STRINGS "" address thread)

add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE
    "$<$<COMPILE_LANGUAGE:CXX,C>:-Wall;-Wextra;-Wshadow>"
    "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>"
    # Results must be reproducible bit for bit: no contraction into fused multiply-add.
    "$<$<COMPILE_LANGUAGE:CXX,C>:-ffp-contract=off>")

option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ON)
if(WARNINGS_AS_ERRORS)
  target_compile_options(project_options INTERFACE $<$<COMPILE_LANGUAGE:CXX,C>:-Werror>)
endif()

if(SANITIZE STREQUAL "address")
  # float-cast-overflow is not part of "undefined" in GCC: it catches a float converted to an
  # integer type that cannot hold it, which the GPU defines and C++ does not.
  set(_san_flags -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                 -fno-sanitize-recover=undefined,float-cast-overflow)
elseif(SANITIZE STREQUAL "thread")
  set(_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be empty, 'address' or 'thread', not '${SANITIZE}'")
endif()
if(_san_flags)
  # Applied globally so that every library and test program agrees on the runtime. -O1 keeps
  # the instrumented image pipelines fast enough for their tests' time limits, with usable
  # stack traces. GCC's uninitialised-use analysis gives false alarms on instrumented code
  # (inside the standard library's regex); the plain build keeps that warning.
  list(APPEND _san_flags -O1)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX,C>:${_san_flags};-Wno-maybe-uninitialized>")
  add_link_options(${_san_flags})
endif()

# Adds every immediate or nested sub-folder of the current folder that has a CMakeLists.txt,
# in path order, so areas can grow without editing a shared list.
function(add_subfolders_with_lists)
  file(GLOB_RECURSE _lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS */CMakeLists.txt)
  list(SORT _lists)
  set(_added)
  foreach(list_file IN LISTS _lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    # Skip folders nested inside one already added: it adds its own.
    set(_nested FALSE)
    foreach(parent IN LISTS _added)
      string(FIND "${dir}/" "${parent}/" _pos)
      if(_pos EQUAL 0)
        set(_nested TRUE)
      endif()
    endforeach()
    if(NOT _nested)
      add_subdirectory(${dir})
      list(APPEND _added ${dir})
    endif()
  endforeach()
endfunction()

include(ProjectFuzzing)
