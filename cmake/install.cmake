# What `cmake --install` puts in place, and the Debian package made from it by `cpack -G DEB`.
# Configure a packaging build with -DCMAKE_INSTALL_PREFIX=/usr, so that the service unit names
# the path the package installs kord at.

set(KORVANE_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix")
set(KORVANE_SYSUSERSDIR "lib/sysusers.d" CACHE STRING
    "Where the service user's sysusers.d entry is installed, relative to the prefix")

install(TARGETS kord korsh kor-bench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages go in compressed, as Debian's tools expect; man reads them either way.
set(KORVANE_MAN_PAGES kord korsh kor-bench)
set(KORVANE_MAN_GZ "")
foreach(page IN LISTS KORVANE_MAN_PAGES)
  set(src ${PROJECT_SOURCE_DIR}/man/${page}.1)
  set(gz ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${src} > ${gz}
    DEPENDS ${src} VERBATIM)
  list(APPEND KORVANE_MAN_GZ ${gz})
endforeach()
add_custom_target(korvane_man ALL DEPENDS ${KORVANE_MAN_GZ})
install(FILES ${KORVANE_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/examples/kord.toml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(KORD_PATH ${CMAKE_INSTALL_FULL_BINDIR}/kord)
configure_file(${PROJECT_SOURCE_DIR}/packaging/kord.service.in
               ${CMAKE_BINARY_DIR}/packaging/kord.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/kord.service DESTINATION ${KORVANE_SYSTEMD_UNITDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kord.sysusers DESTINATION ${KORVANE_SYSUSERSDIR}
        RENAME kord.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Korvane developers <dev@korvane.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "networked in-memory key/value database")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Korvane keeps keys and values in memory, saves them to a crash-safe data file and serves "
    "them over TCP and TLS. This package holds the server kord (with a systemd unit), the "
    "shell korsh and the load generator kor-bench.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd, for the service user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
