# Test plumbing shared by both targets: GoogleTest from Debian's source package, native test
# discovery, and one ctest test per Windows program run under Wine in a prefix private to the
# build tree.
option(KESTRIX_TESTS "Build the tests and test fixtures" ON)

if(KESTRIX_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)
endif()

set(KESTRIX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)

# The longest any one ctest entry may run: a hung test fails here rather than at ctest's default.
set(KESTRIX_MAX_TEST_SECONDS 300)

# Stops the configuration unless `seconds` is a whole number from 1 to the ceiling above.
function(kestrix_check_timeout name seconds)
  if(NOT seconds MATCHES "^[1-9][0-9]*$" OR seconds GREATER KESTRIX_MAX_TEST_SECONDS)
    message(FATAL_ERROR "test ${name}: timeout '${seconds}' is not 1..${KESTRIX_MAX_TEST_SECONDS} s")
  endif()
endfunction()

# Gives ctest test `name` its timeout. Each is sized to a few times what the test takes on this
# 2-core machine with one core busy.
function(kestrix_test_timeout name seconds)
  kestrix_check_timeout(${name} "${seconds}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${seconds})
endfunction()

# The fixture that creates the Wine prefix; every Windows test requires it.
if(CMAKE_CROSSCOMPILING)
  add_test(NAME wine_prefix COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix ${KESTRIX_WINEPREFIX})
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine RESOURCE_LOCK wine)
  kestrix_test_timeout(wine_prefix 120)
endif()

# kestrix_add_wine_test(NAME <name> TIMEOUT <seconds> COMMAND <command...>
#                       [PREFIX <wine prefix>] [FIXTURE <fixture that makes it>]
#                       [ENVIRONMENT <var=value...>] [SKIP_RETURN_CODE <code>])
# A test that runs Windows programs under Wine: in the build tree's prefix (or PREFIX, made by the
# FIXTURE test), one Wine test at a time, with its capped timeout.
function(kestrix_add_wine_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;TIMEOUT;PREFIX;FIXTURE;SKIP_RETURN_CODE"
                        "COMMAND;ENVIRONMENT")
  if(NOT arg_PREFIX)
    set(arg_PREFIX ${KESTRIX_WINEPREFIX})
  endif()
  if(NOT arg_FIXTURE)
    set(arg_FIXTURE wine)
  endif()
  kestrix_check_timeout(${arg_NAME} "${arg_TIMEOUT}")
  add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND})
  set(environment "WINEPREFIX=${arg_PREFIX}" ${arg_ENVIRONMENT})
  set_tests_properties(${arg_NAME} PROPERTIES
    ENVIRONMENT "${environment}"
    FIXTURES_REQUIRED ${arg_FIXTURE} RESOURCE_LOCK wine TIMEOUT ${arg_TIMEOUT})
  if(DEFINED arg_SKIP_RETURN_CODE)
    set_tests_properties(${arg_NAME} PROPERTIES SKIP_RETURN_CODE ${arg_SKIP_RETURN_CODE})
  endif()
endfunction()

# kestrix_add_test(<target> TIMEOUT <seconds>)
# A native GoogleTest program: each test case becomes a ctest test (named after the test, with
# parameterized cases named by their suite's name generator), each with the timeout.
# A Windows one: the whole program is one ctest test under Wine (every Wine start costs seconds),
# and the timeout is the whole program's.
function(kestrix_add_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "")
  target_link_libraries(${target} PRIVATE GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    kestrix_add_wine_test(NAME ${target} TIMEOUT ${arg_TIMEOUT} COMMAND ${target})
  else()
    kestrix_check_timeout(${target} "${arg_TIMEOUT}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
                         PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
endfunction()
