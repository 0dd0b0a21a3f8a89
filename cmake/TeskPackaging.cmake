# Install rules and the Debian package (`cmake --build --preset package`, in build/release).
#
# Everything lands at fixed absolute paths and belongs to the package: the application in
# TESK_APP_INSTALL_FOLDER (it checks it runs from there), the tunnel service's executable at
# TESK_SERVICE_INSTALL_PATH and its units in /usr/lib/systemd/system, the desktop entry, the
# icon in the hicolor theme and the polkit actions under /usr/share. The maintainer scripts make
# the group and enable the socket and the boot-time restore on the first installation (an
# admin's disable, mask or drop-in stays through upgrades); the member's first activation, behind
# one polkit prompt, only admits them and starts the socket.

set(TESK_APP_INSTALL_FOLDER "/usr/lib/teskvpn" CACHE STRING "Folder the application is installed in")
set(_tesk_app_folder "${TESK_APP_INSTALL_FOLDER}")
# The files that name the install folder, filled in (/usr/lib/teskvpn by default: Debian's place for
# a package's own programs).
set(_tesk_packaging ${CMAKE_CURRENT_BINARY_DIR}/packaging)
foreach(_file brenn.teskvpn.desktop brenn.teskvpn.policy debian/preinst debian/postinst
              debian/prerm debian/postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${_file}.in ${_tesk_packaging}/${_file} @ONLY)
endforeach()
file(CHMOD ${_tesk_packaging}/debian/preinst ${_tesk_packaging}/debian/postinst
     ${_tesk_packaging}/debian/prerm ${_tesk_packaging}/debian/postrm
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                 WORLD_EXECUTE)
# Debian wants the changelog compressed without a time stamp.
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${_tesk_packaging}/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)

if(TARGET TeskVPNMacPacketTunnel)
  get_filename_component(_tesk_service_folder "${TESK_SERVICE_INSTALL_PATH}" DIRECTORY)
  get_filename_component(_tesk_service_name "${TESK_SERVICE_INSTALL_PATH}" NAME)
  if(NOT _tesk_service_name STREQUAL "TeskVPNMacPacketTunnel")
    message(FATAL_ERROR "TESK_SERVICE_INSTALL_PATH must end in TeskVPNMacPacketTunnel")
  endif()
  # The firewall helper beside the service, where the service looks for it.
  install(TARGETS TeskVPNMacPacketTunnel TeskVPNNftablesTransaction
          RUNTIME DESTINATION ${_tesk_service_folder}
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)
  file(GLOB _tesk_generated_units ${CMAKE_CURRENT_BINARY_DIR}/packaging/systemd/*)
  install(FILES ${_tesk_generated_units} DESTINATION /usr/lib/systemd/system)
endif()
if(TARGET BrennVPNZozoraZudi)
  install(TARGETS BrennVPNZozoraZudi RUNTIME DESTINATION ${_tesk_app_folder})
  install(FILES ${_tesk_packaging}/brenn.teskvpn.desktop
          DESTINATION /usr/share/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/MacZozoraZudi/Qml/assets/OfficialLogo.svg
          DESTINATION /usr/share/icons/hicolor/scalable/apps RENAME brenn.teskvpn.svg)
endif()
install(FILES ${_tesk_packaging}/brenn.teskvpn.policy
        DESTINATION /usr/share/polkit-1/actions)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_tesk_packaging}/changelog.gz
        DESTINATION /usr/share/doc/teskvpn)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "teskvpn")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# The version is the commit's (cmake/TeskPackageVersion.cmake), found when the package is made,
# so a commit made since the last configure still gets its own; the package of an earlier build
# goes, leaving one teskvpn_*.deb in the build folder.
configure_file(${PROJECT_SOURCE_DIR}/cmake/TeskCPackProject.cmake.in
               ${_tesk_packaging}/CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${_tesk_packaging}/CPackProject.cmake)
set(CPACK_PACKAGE_VENDOR "TeskVPN")
set(CPACK_PACKAGE_CONTACT "TeskVPN <support@teskvpn.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "membership VPN client with its own tunnel service")
set(CPACK_PACKAGE_DESCRIPTION "A desktop VPN client for the TeskVPN membership service (Korean
user interface). The member signs in and connects through OpenVPN over TCP.
A privileged tunnel service, activated on first use, runs the OpenVPN engine
and owns the TUN device, routes, DNS and leak blocking.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${TESK_WEB_HOST}/")
# Shared libraries from the binaries (dpkg-shlibdeps); what is loaded by name at run time
# (QML modules, the fonts of the Korean interface, pkexec and polkit for the service's
# installation, systemd to run it, libnftables and libsystemd, which the service loads only for a
# firewall transaction or a call to resolved) by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtqml, qml6-module-qtqml-models, qml6-module-qtqml-workerscript, \
qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, \
qml6-module-qtquick-templates, qml6-module-qtquick-window, qml6-module-qtquick-shapes, \
libqt6svg6, fonts-noto-cjk, pkexec, polkitd, systemd, passwd, libnftables1 (>= 1.0.6), libsystemd0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_tesk_packaging}/debian/preinst ${_tesk_packaging}/debian/postinst
    ${_tesk_packaging}/debian/prerm ${_tesk_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
include(CPack)

# The package version's own test, against a scratch repository.
find_program(TESK_GIT git)
find_program(TESK_DPKG dpkg)
if(TESK_BUILD_TESTS AND TESK_GIT AND TESK_DPKG)
  add_test(NAME PackageVersion
           COMMAND ${CMAKE_COMMAND} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/package-version-test
                   -P ${PROJECT_SOURCE_DIR}/cmake/TeskPackageVersionTest.cmake)
  set_tests_properties(PackageVersion PROPERTIES LABELS unit TIMEOUT 60)
endif()
