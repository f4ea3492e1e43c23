# The Debian package: built through the `package` target, checked with
# dpkg-deb, then (as root only) installed, served from, upgraded, removed
# and purged on this machine. Serial: it installs system-wide.
add_test(NAME debian_package
  COMMAND ${SYSTEM_PYTHON3} -m pytest -q -rs -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/package
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/package)
set_tests_properties(debian_package PROPERTIES
  ENVIRONMENT "ZARNIC_BUILD_DIR=${CMAKE_BINARY_DIR};ZARNIC_VERSION=${PROJECT_VERSION}"
  LABELS package
  RUN_SERIAL TRUE
  TIMEOUT 1200)
