# The Debian package of the installed folder (`cpack -G DEB` in the build folder): the folder as
# `cmake --install` lays it out, under /opt/kestrova (/opt itself stays the system's), with the
# Debian packages it runs on as its dependencies. The program's own menu entry and icon are linked into /usr/share by its scripts;
# its licence notices are also the package's documentation, /usr/share/doc/kestrova.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrova")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Turns long recorded videos and game streams into short highlight clips")
set(CPACK_PACKAGE_CONTACT "Kestrova <support@kestrova.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/kestrova)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# cpack writes the data archive as plain data.tar (its control archive stays control.tar.gz): the
# post-build step below compresses it once, as data.tar.gz at zlib's default level, while it
# leaves /opt out of it. Quick to make (the test build makes it every time).
set(CPACK_DEBIAN_COMPRESSION_TYPE none)
# The libraries the folder's programs are linked against, with the oldest version of each that
# has every symbol they use: read from the programs by dpkg-shlibdeps when the package is made
# (the folder's own libraries are found beside the programs, through their run paths).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the program runs besides its libraries: the renderer's node (the oldest whose module
# loader the render scripts use) and FFmpeg's tools (of the libraries it is linked against),
# the web engine's GStreamer decoders of the H.264 and AAC clips the window plays, xdg-open for
# links and folders, the index of link handlers and the icon cache that the package's scripts
# refresh, and the fonts the captions fall back to.
set(KESTROVA_DEBIAN_DEPENDS
  "nodejs (>= 18)" "ffmpeg (>= 7:5.1)" gstreamer1.0-libav xdg-utils desktop-file-utils gtk-update-icon-cache
  hicolor-icon-theme fonts-noto-cjk fonts-noto-color-emoji fonts-symbola)
list(JOIN KESTROVA_DEBIAN_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# The video-site downloader the program finds on PATH (not needed for the user's own files), at
# least the oldest version the program accepts (read from where the program states it).
file(STRINGS ${PROJECT_SOURCE_DIR}/app/src/url_import/user_downloader.hpp KESTROVA_OLDEST_YT_DLP
     REGEX "kOldestYtDlp = \"[0-9.]+\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" KESTROVA_OLDEST_YT_DLP "${KESTROVA_OLDEST_YT_DLP}")
if(NOT KESTROVA_OLDEST_YT_DLP MATCHES "^[0-9.]+$")
  message(FATAL_ERROR "the oldest yt-dlp version is not found in app/src/url_import/user_downloader.hpp")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "yt-dlp (>= ${KESTROVA_OLDEST_YT_DLP})")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/preinst ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# After the folder is staged and before it is packed: its notices become the package's own.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_documentation.cmake)
# After it is packed: /opt, the system's, is not listed as the package's own, and the data archive
# is compressed. That step runs the build's own Python, not whichever python3 comes first on PATH.
if(NOT Python3_EXECUTABLE)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
set(CPACK_KESTROVA_PYTHON "${Python3_EXECUTABLE}")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_system_folders.cmake)
include(CPack)
