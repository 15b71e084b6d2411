# What `cmake --install` and the Debian package put on a system. Each class of test_install.py is
# one CTest test; the first step brings the shipped program up to date, since installing copies
# whatever the build folder holds.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(TARGET ferncove)
  add_test(NAME install.build_program COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ferncove)
  set_tests_properties(install.build_program PROPERTIES FIXTURES_SETUP ferncove_built TIMEOUT 600)
  foreach(t InstallTest EntryExecTest DevelopmentBuildTest PackageTest)
    add_test(NAME install.${t}
      COMMAND ${Python3_EXECUTABLE} -m unittest -v test_install.${t}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(install.${t} PROPERTIES
      ENVIRONMENT "FERNCOVE_SOURCE_DIR=${PROJECT_SOURCE_DIR};FERNCOVE_BUILD_DIR=${CMAKE_BINARY_DIR};FERNCOVE_BINARY=$<TARGET_FILE:ferncove>;CMAKE_COMMAND=${CMAKE_COMMAND};CPACK_COMMAND=${CMAKE_CPACK_COMMAND};PYTHONDONTWRITEBYTECODE=1"
      FIXTURES_REQUIRED ferncove_built)
  endforeach()
endif()
