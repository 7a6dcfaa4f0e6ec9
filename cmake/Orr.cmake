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

# orr_gtest(name SOURCES ... [LIBS ...]): a GoogleTest executable whose tests
# ctest runs one by one (under qemu-i386 on the i386 build).
function(orr_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORR_WARNINGS} -Wno-missing-field-initializers -fno-omit-frame-pointer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300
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
