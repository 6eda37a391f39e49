# corvantis_test_executable(NAME name ROOT_DIR dir [PREFIX prefix] SOURCES ... LIBRARIES ...
#                           [DEFINITIONS ...] [PRECOMPILE ...] [TEST_PREFIX prefix] [ENVIRONMENT ...])
#
# Builds the *_test.cpp files of one folder as one GoogleTest executable NAME: every test
# executable links the static libraries and GoogleTest again, so a few large executables build
# faster than one per file.
# CTest still runs each test in a process of its own (named TEST_PREFIX and the test's name, with
# the ENVIRONMENT variables set), so grouping changes no test's surroundings, but for one
# thing: a file that installs a global test environment (AddGlobalTestEnvironment) or replaces the
# global operator new and delete (failing_new.hpp) changes every test of its executable, so it keeps
# one of its own, named PREFIX and its path below ROOT_DIR ('/' as '_').
# PRECOMPILE names the headers most of the sources include; they are compiled once per executable.
function(corvantis_test_executable)
  cmake_parse_arguments(arg "" "NAME;ROOT_DIR;PREFIX;TEST_PREFIX" "SOURCES;LIBRARIES;DEFINITIONS;PRECOMPILE;ENVIRONMENT"
                        ${ARGN})
  set(grouped)
  foreach(src ${arg_SOURCES})
    file(STRINGS ${src} environment REGEX "AddGlobalTestEnvironment|failing_new\\.hpp")
    if(environment)
      file(RELATIVE_PATH rel ${arg_ROOT_DIR} ${src})
      string(REGEX REPLACE "\\.cpp$" "" name ${rel})
      string(REPLACE "/" "_" name "${arg_PREFIX}${name}")
      corvantis_test_target(${name} "${src}")
    else()
      list(APPEND grouped ${src})
    endif()
  endforeach()
  if(grouped)
    corvantis_test_target(${arg_NAME} "${grouped}")
  endif()
endfunction()

# One test executable of corvantis_test_executable (its arguments arrive through the caller's
# arg_* variables).
macro(corvantis_test_target target sources)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES})
  if(arg_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(CORVANTIS_PRECOMPILE AND arg_PRECOMPILE)
    target_precompile_headers(${target} PRIVATE ${arg_PRECOMPILE})
  endif()
  # (ENVIRONMENT goes to gtest_discover_tests as one quoted argument; before CMake 3.26 a list of
  # more than one variable does not reach the tests whole.)
  if(arg_ENVIRONMENT)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${arg_TEST_PREFIX}"
                         PROPERTIES TIMEOUT 300 ENVIRONMENT "${arg_ENVIRONMENT}")
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${arg_TEST_PREFIX}"
                         PROPERTIES TIMEOUT 300)
  endif()
endmacro()
