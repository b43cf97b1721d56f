# Install step: writes the desktop entry for the prefix installed to, so that its Exec line
# names the installed program. Expects KESTROVA_DESKTOP_TEMPLATE, KESTROVA_BINDIR and
# KESTROVA_DATADIR (set by the install rules before this script runs).
set(exec_path "${CMAKE_INSTALL_PREFIX}/${KESTROVA_BINDIR}/app")
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KESTROVA_DATADIR}/applications")
# Exec takes the path in double quotes (for spaces); the few characters that would need
# escaping there as well get no entry.
foreach(special "\"" "`" "$" "\\" "%")
  string(FIND "${exec_path}" "${special}" at)
  if(NOT at EQUAL -1)
    message(WARNING "no desktop entry for ${exec_path}: the path holds ${special}")
    return()
  endif()
endforeach()
set(KESTROVA_DESKTOP_EXEC "\"${exec_path}\"")
message(STATUS "Installing: ${folder}/com.kestrova.app.desktop")
configure_file(${KESTROVA_DESKTOP_TEMPLATE} "${folder}/com.kestrova.app.desktop" @ONLY)
# Installed straight into a prefix (not staged for a package): refresh the prefix's index of
# link and file handlers, so the kestrova: scheme finds the program.
find_program(KESTROVA_UPDATE_DESKTOP_DATABASE update-desktop-database)
if(KESTROVA_UPDATE_DESKTOP_DATABASE AND "$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND ${KESTROVA_UPDATE_DESKTOP_DATABASE} -q "${folder}")
endif()
