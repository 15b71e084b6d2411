# Unit tests of the window host's display-free parts: tables, context, assets, router, events and
# the facilities that need no window.
if(TARGET ferncove_webhost_core)
  set(WEBHOST_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
  file(GLOB WEBHOST_TEST_SOURCES CONFIGURE_DEPENDS ${WEBHOST_TEST_DIR}/*_test.cpp)
  file(GLOB_RECURSE WEBHOST_FIXTURE_DIST CONFIGURE_DEPENDS ${WEBHOST_TEST_DIR}/fixtures/dist/*)
  ferncove_embed_dist(${CMAKE_CURRENT_BINARY_DIR}/fixture_assets.cpp ${WEBHOST_TEST_DIR}/fixtures/dist
    fixture_assets "${WEBHOST_FIXTURE_DIST}")
  add_executable(ferncove_webhost_tests ${WEBHOST_TEST_SOURCES} ${WEBHOST_TEST_DIR}/support.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/fixture_assets.cpp)
  target_include_directories(ferncove_webhost_tests PRIVATE ${WEBHOST_TEST_DIR})
  find_package(ZLIB REQUIRED)
  target_link_libraries(ferncove_webhost_tests PRIVATE ferncove_webhost_core ferncove_page_assets
    GTest::gtest_main OpenSSL::Crypto ZLIB::ZLIB)
  target_compile_definitions(ferncove_webhost_tests PRIVATE
    FERNCOVE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FIXTURE_DIST_DIR="${WEBHOST_TEST_DIR}/fixtures/dist")
  gtest_discover_tests(ferncove_webhost_tests DISCOVERY_TIMEOUT 60)
endif()
