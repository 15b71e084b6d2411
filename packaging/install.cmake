# What `cmake --install` puts on a system, and the Debian package of the same (`cpack -G DEB`):
# the shipped program, its menu entry and the bundle icons. Nothing only the tests use.
include(GNUInstallDirs)

# The application's identity comes from its configuration, so the menu entry, the icons' name and
# the program's own id (its GTK program name) cannot drift apart.
set(FERNCOVE_CONFIG ${PROJECT_SOURCE_DIR}/config/ferncove.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FERNCOVE_CONFIG})
file(READ ${FERNCOVE_CONFIG} config_json)
string(JSON FERNCOVE_APP_ID GET "${config_json}" identifier)
string(JSON FERNCOVE_PRODUCT_NAME GET "${config_json}" productName)
string(JSON FERNCOVE_VERSION GET "${config_json}" version)
string(JSON FERNCOVE_AUTHORS GET "${config_json}" package authors)

if(TARGET ferncove)
  # A development build loads its page from whatever answers on localhost: never install one.
  if(FERNCOVE_DEV_BUILD)
    install(CODE [[message(FATAL_ERROR "This build loads its page from the development server; configure with -DFERNCOVE_DEV_BUILD=OFF to install it.")]])
  endif()
  # Only the shipped program: not ferncove-test (WebKit automation), not the headless runner.
  install(TARGETS ferncove RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The entry is written at install time: its Exec names the program where this install puts it,
  # whatever --prefix (or the package's /usr) that is. Each destination writes its own copy, so
  # installs into different places at once (a package being made meanwhile) keep their own.
  install(CODE "
    set(FERNCOVE_APP_ID \"${FERNCOVE_APP_ID}\")
    set(FERNCOVE_PRODUCT_NAME \"${FERNCOVE_PRODUCT_NAME}\")
    set(FERNCOVE_EXEC_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ferncove\")
    set(FERNCOVE_ENTRY_TEMPLATE \"${PROJECT_SOURCE_DIR}/packaging/ferncove.desktop.in\")
    string(MD5 destination \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(FERNCOVE_ENTRY \"${CMAKE_BINARY_DIR}/packaging/\${destination}.desktop\")
    set(FERNCOVE_ENTRY_DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
    include(\"${PROJECT_SOURCE_DIR}/packaging/desktop_entry.cmake\")")

  # The bundle icons by their pixel size; the @2x image is the 256-pixel one.
  foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
    list(GET pair 0 file)
    list(GET pair 1 size)
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
      RENAME ${FERNCOVE_APP_ID}.png)
  endforeach()
endif()

# The Debian package. Its Depends come from the libraries the program links (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferncove)
set(CPACK_PACKAGE_VERSION ${FERNCOVE_VERSION})
set(CPACK_PACKAGE_VENDOR "${FERNCOVE_AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mod manager for Stardew Valley")
set(CPACK_PACKAGE_DESCRIPTION "Keeps named profiles of mods, switches the active profile into the game's Mods folder, browses, downloads and uploads mods through a self-hosted mod repository server, and detects and installs SMAPI, the game's mod loader.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FERNCOVE_AUTHORS}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
