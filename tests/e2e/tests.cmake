# End-to-end tests: the real program in real windows, driven through WebKitWebDriver. Every
# test_*.py module here is one CTest test (test_window: one per class); the tests start their own
# Xvfb, so they run beside the others.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(TARGET ferncove-test AND TARGET ferncove)
  set(E2E_ENV
    "FERNCOVE_TEST_BINARY=$<TARGET_FILE:ferncove-test>"
    "FERNCOVE_BINARY=$<TARGET_FILE:ferncove>"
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
