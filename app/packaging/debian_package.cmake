# The Debian package of the installed folder (`cpack -G DEB` in the build folder): the folder as
# `cmake --install` lays it out, under /opt/kestrova, with the Debian packages it runs on as its
# dependencies. The program's own menu entry and icon are linked into /usr/share by its scripts.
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
# Quick to make (the test build makes it every time).
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# What the folder's programs are linked against (their NEEDED libraries' packages), what the
# renderer runs (node, ffmpeg, ffprobe) and the fonts the captions fall back to.
set(KESTROVA_DEBIAN_DEPENDS
  libc6 libgcc-s1 libstdc++6 libavcodec59 libavfilter8 libavformat59 libavutil57 libswresample4 libswscale6
  libayatana-appindicator3-1 libbrotli1 libcurl4 libfontconfig1 libgdk-pixbuf-2.0-0 libglib2.0-0
  libgtk-3-0 libicu72 libjavascriptcoregtk-4.1-0 libnotify4 libsecret-1-0 libsoup-3.0-0
  libsqlite3-0 libssl3 libwebkit2gtk-4.1-0 libzip4
  nodejs ffmpeg fonts-noto-cjk fonts-noto-color-emoji fonts-symbola)
list(JOIN KESTROVA_DEBIAN_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
