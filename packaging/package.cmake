# What the Debian package installs, and how CPack builds it.
#
# `cmake --build <dir> --target package` writes zarnic_<version>_<arch>.deb
# into <dir>. The maintainer scripts under debian/ create the service user,
# fill in the configuration's secrets and manage the unit.

include(GNUInstallDirs)

set(ZARNIC_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS zarnic RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZARNIC_PACKAGING_DIR}/zarnic.service DESTINATION lib/systemd/system)
# Readable by root and the service's group only: the post-install writes the
# secrets into this very file.
install(FILES ${ZARNIC_PACKAGING_DIR}/zarnic.toml DESTINATION /etc/zarnic
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarnic)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zarnic developers <zarnic@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "messaging server for devices: MQTT broker and HTTP JSON API on SQLite")
set(CPACK_PACKAGE_DESCRIPTION
    "One process runs an MQTT broker (3.1.1 and 5.0) and an HTTP JSON API on one\n\
SQLite file. Devices register an Ed25519 key, log in by challenge-response and\n\
receive a short-lived token that is their MQTT password and carries the topics\n\
they may use.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Library dependencies come from dpkg-shlibdeps; adduser makes the service user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${ZARNIC_PACKAGING_DIR}/debian/conffiles;${ZARNIC_PACKAGING_DIR}/debian/postinst;${ZARNIC_PACKAGING_DIR}/debian/prerm;${ZARNIC_PACKAGING_DIR}/debian/postrm")
# Maintainer scripts 0755 and conffiles 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
