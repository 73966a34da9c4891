# Runs at install time (cmake --install, cpack): writes the service units for the
# programs' installed place and installs them with the log rotation rule. A /usr
# install puts the rule into /etc, as Debian does; any other prefix keeps it below itself.
set(QEL_SBIN_DIR "${CMAKE_INSTALL_PREFIX}/sbin")
set(QEL_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/qel")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(qel_etc_dir /etc)
else()
  set(qel_etc_dir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
foreach(unit qel-server.service qel-client.service)
  configure_file("${QEL_PACKAGING_DIR}/${unit}.in" "${QEL_STAGING_DIR}/${unit}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES "${QEL_STAGING_DIR}/${unit}")
endforeach()
file(INSTALL DESTINATION "${qel_etc_dir}/logrotate.d" TYPE FILE RENAME qel FILES "${QEL_PACKAGING_DIR}/qel.logrotate")
