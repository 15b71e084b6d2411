# End-to-end tests: the real program in real windows, driven through WebKitWebDriver. Each test
# class starts its own Xvfb, so they run beside the other tests.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(TARGET ferncove-test AND TARGET ferncove)
  set(E2E_ENV
    "FERNCOVE_TEST_BINARY=$<TARGET_FILE:ferncove-test>"
    "FERNCOVE_BINARY=$<TARGET_FILE:ferncove>"
    "FERNCOVE_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-screenshots"
    "PYTHONDONTWRITEBYTECODE=1")
  foreach(group WindowTest ExitStatusTest)
    add_test(NAME e2e.window.${group}
      COMMAND ${Python3_EXECUTABLE} -m unittest -v test_window.${group}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e.window.${group} PROPERTIES ENVIRONMENT "${E2E_ENV}" TIMEOUT 300 LABELS e2e)
  endforeach()
endif()
