# Unit tests of the ground floor (src/base), linked against it alone.
set(BASE_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB BASE_TEST_SOURCES CONFIGURE_DEPENDS ${BASE_TEST_DIR}/*_test.cpp)
add_executable(ferncove_base_tests ${BASE_TEST_SOURCES})
target_link_libraries(ferncove_base_tests PRIVATE ferncove_base GTest::gtest_main)
gtest_discover_tests(ferncove_base_tests DISCOVERY_TIMEOUT 60)
