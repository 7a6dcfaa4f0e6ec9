# Shared build conventions of every subsystem.

# True on the native x86_64 build, false on the emulated i386 one.
if(CMAKE_CROSSCOMPILING)
  set(ORR_HOST_BUILD OFF)
else()
  set(ORR_HOST_BUILD ON)
endif()

# Mangled spelling of size_t on this target (unsigned int / unsigned long).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ORR_MANGLED_SIZE_T j)
else()
  set(ORR_MANGLED_SIZE_T m)
endif()

# Where the programs and the libraries they load live in the build tree.
set(ORR_STAGE_DIR ${CMAKE_BINARY_DIR}/stage)

set(ORR_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# orr_component(target): the system's own code: frame pointers, warnings, no exceptions.
function(orr_component target)
  target_compile_options(${target} PRIVATE ${ORR_WARNINGS}
    -fno-omit-frame-pointer
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
endfunction()

# orr_gtest(name SOURCES ... [LIBS ...] [TIMEOUT seconds]): a GoogleTest
# executable whose tests ctest runs one by one (under qemu-i386 on the i386
# build), each stopped after TIMEOUT seconds (default 300).
function(orr_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORR_WARNINGS} -Wno-missing-field-initializers -fno-omit-frame-pointer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
include(GoogleTest)

# orr_stage(target): put a program or runtime library into the staged
# application directory of the build tree.
function(orr_stage target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${ORR_STAGE_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${ORR_STAGE_DIR})
endfunction()

# orr_uses(sub): true when subsystem `sub` is part of this build.
macro(orr_uses sub out)
  if("${sub}" IN_LIST ORR_SUBSYSTEMS AND EXISTS ${CMAKE_SOURCE_DIR}/${sub}/CMakeLists.txt)
    set(${out} ON)
  else()
    set(${out} OFF)
  endif()
endmacro()

# orr_export_version_script(OUTPUT script LISTS files... [SYMBOLS_VAR var]):
# writes a linker version script that exports exactly the names of the
# *.exports files (one mangled name a line, @Z@ for the mangled size_t).
function(orr_export_version_script)
  cmake_parse_arguments(ARG "" "OUTPUT;SYMBOLS_VAR" "LISTS" ${ARGN})
  set(symbols)
  foreach(list_file IN LISTS ARG_LISTS)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
    file(STRINGS ${list_file} lines)
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      if(line STREQUAL "" OR line MATCHES "^#")
        continue()
      endif()
      string(REPLACE "@Z@" "${ORR_MANGLED_SIZE_T}" line "${line}")
      list(APPEND symbols ${line})
    endforeach()
  endforeach()
  list(SORT symbols)
  list(REMOVE_DUPLICATES symbols)
  if(symbols)
    list(JOIN symbols ";\n    " body)
    file(CONFIGURE OUTPUT ${ARG_OUTPUT} CONTENT "{\n  global:\n    ${body};\n  local: *;\n};\n")
  else()
    file(CONFIGURE OUTPUT ${ARG_OUTPUT} CONTENT "{\n  local: *;\n};\n")
  endif()
  if(ARG_SYMBOLS_VAR)
    set(${ARG_SYMBOLS_VAR} "${symbols}" PARENT_SCOPE)
  endif()
endfunction()
