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

# The fixture that creates the Wine prefix; every Windows test requires it.
if(CMAKE_CROSSCOMPILING)
  add_test(NAME wine_prefix COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix ${KESTRIX_WINEPREFIX})
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine RESOURCE_LOCK wine)
endif()

# A native GoogleTest program: each test case becomes a ctest test.
# A Windows one: the whole program is one ctest test under Wine (every Wine start costs seconds).
function(kestrix_add_test target)
  target_link_libraries(${target} PRIVATE GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES
      ENVIRONMENT "WINEPREFIX=${KESTRIX_WINEPREFIX}"
      FIXTURES_REQUIRED wine RESOURCE_LOCK wine TIMEOUT 600)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30)
  endif()
endfunction()
