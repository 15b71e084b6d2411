# End-to-end tests: the real program in real windows, driven through WebKitWebDriver. Every
# test_*.py module here is one CTest test (test_window: one per class); the tests start their own
# Xvfb, so they run beside the others.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(TARGET ferncove-test AND TARGET ferncove)
  # Another program's window to drag files from.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(E2E_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(ferncove-e2e-drag-source ${CMAKE_CURRENT_LIST_DIR}/drag_source.c)
  target_link_libraries(ferncove-e2e-drag-source PRIVATE PkgConfig::E2E_GTK3)
  set(E2E_ENV
    "FERNCOVE_TEST_BINARY=$<TARGET_FILE:ferncove-test>"
    "FERNCOVE_BINARY=$<TARGET_FILE:ferncove>"
    "FERNCOVE_DRAG_SOURCE=$<TARGET_FILE:ferncove-e2e-drag-source>"
    "FERNCOVE_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-screenshots"
    "PYTHONDONTWRITEBYTECODE=1")
  set(E2E_TESTS test_window.WindowTest test_window.ExitStatusTest)
  file(GLOB E2E_MODULES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
  foreach(path ${E2E_MODULES})
    get_filename_component(module ${path} NAME_WE)
    if(NOT module STREQUAL "test_window")
      list(APPEND E2E_TESTS ${module})
    endif()
  endforeach()
  foreach(t ${E2E_TESTS})
    add_test(NAME e2e.${t}
      COMMAND ${Python3_EXECUTABLE} -m unittest -v ${t}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e.${t} PROPERTIES ENVIRONMENT "${E2E_ENV}" TIMEOUT 600 LABELS e2e)
  endforeach()
endif()
