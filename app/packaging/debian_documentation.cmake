# Run by cpack after the installed folder is staged: the folder's licence notices
# (share/doc/kestrova) are also laid out as the package's documentation, /usr/share/doc/kestrova,
# where Debian's users and tools look for a package's copyright file.
set(folder_notices "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/kestrova")
if(NOT IS_DIRECTORY "${folder_notices}")
  message(FATAL_ERROR "the staged folder has no licence notices: ${folder_notices}")
endif()
file(MAKE_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc")
file(COPY "${folder_notices}" DESTINATION "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc")
