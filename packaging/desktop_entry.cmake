# Install-time half of the menu entry: writes it with the installed program's path, installs it
# and removes the written copy.
# Set by the caller: FERNCOVE_APP_ID, FERNCOVE_PRODUCT_NAME, FERNCOVE_EXEC_PATH,
# FERNCOVE_ENTRY_TEMPLATE, FERNCOVE_ENTRY, FERNCOVE_ENTRY_DESTINATION.

# The path as one Exec argument: "%" doubled; in double quotes when it holds a character the entry
# format reserves, with ", `, $ and \ escaped; then \ escaped once more for the string value.
set(exec "${FERNCOVE_EXEC_PATH}")
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[ \t\"'\\\\<>~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" FERNCOVE_EXEC "${exec}")

configure_file("${FERNCOVE_ENTRY_TEMPLATE}" "${FERNCOVE_ENTRY}" @ONLY)
file(INSTALL DESTINATION "${FERNCOVE_ENTRY_DESTINATION}" TYPE FILE FILES "${FERNCOVE_ENTRY}"
  RENAME "${FERNCOVE_APP_ID}.desktop")
file(REMOVE "${FERNCOVE_ENTRY}")
