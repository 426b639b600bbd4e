# Installable package: `cpack -G DEB` in a build tree makes tessarine_<version>_<arch>.deb with
# both programs in /usr/bin, the resources in /usr/share/tessarine, the desktop entry and its
# icon, and the systemd unit of a headless station (its own user, data in /var/lib/tessarine).
set(TESS_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)
if(TARGET tessarine-desktop)
  install(TARGETS tessarine-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_executable(tess_write_icon desktop/write_icon.cpp)
  target_link_libraries(tess_write_icon PRIVATE tess_http)
  set(TESS_ICON ${CMAKE_BINARY_DIR}/packaging/tessarine.svg)
  add_custom_command(OUTPUT ${TESS_ICON}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND tess_write_icon ${TESS_ICON}
    DEPENDS tess_write_icon COMMENT "Writing the desktop icon")
  add_custom_target(tess_icon ALL DEPENDS ${TESS_ICON})
  install(FILES ${TESS_PKG_DIR}/tessarine.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${TESS_ICON} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
install(FILES ${TESS_PKG_DIR}/tessarine.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessarine)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillfen")
set(CPACK_PACKAGE_CONTACT "Tessarine <tessarine@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Monitoring station for a live show's wireless microphones and in-ear monitors")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Libraries from the binaries' own links; the helper programs they run from the list below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, zenity, libnotify-bin, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TESS_PKG_DIR}/postinst;${TESS_PKG_DIR}/prerm;${TESS_PKG_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
