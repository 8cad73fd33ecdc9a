# Installation layout and the Debian package (CPack):
#   cmake --build --preset release --target package
# tcapi in bin/, the module and the platform libraries in a private directory
# lib/tcapi/ that only tcapi's and the libraries' RUNPATH name, the page in
# share/tcapi/www, the man page, the systemd unit and /etc/default/tcapi.

set(TC_PACKAGE_MAINTAINER "tcapi maintainers <maintainers@users.noreply.c-seed-6b2c69bd.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(TC_PRIVATE_LIBDIR lib/tcapi)
set(TC_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(TC_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# $ORIGIN-relative, so that an unpacked copy of the package anywhere runs
# its own libraries, never another installation's.
set_target_properties(tcapi PROPERTIES INSTALL_RPATH "$ORIGIN/../${TC_PRIVATE_LIBDIR}")
set_target_properties(tc_module rulestore netsdk PROPERTIES INSTALL_RPATH "$ORIGIN")
# Every library records its libc dependency, also when an optimised build
# leaves it no direct libc call (the release build's libwebapi.so).
foreach(lib tc_module olibc rulestore netsdk svcconf webapi)
  target_link_options(${lib} PRIVATE "LINKER:--push-state,--no-as-needed,-lc,--pop-state")
endforeach()
install(TARGETS tcapi RUNTIME DESTINATION bin)
install(TARGETS tc_module olibc rulestore netsdk svcconf webapi
        LIBRARY DESTINATION ${TC_PRIVATE_LIBDIR} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The page, when the build has copied it into share/tcapi/www.
install(DIRECTORY ${CMAKE_BINARY_DIR}/share/tcapi/www DESTINATION share/tcapi OPTIONAL)

# Debian wants the man page and the changelog compressed, reproducibly (-n).
set(TC_GZIPPED)
foreach(name tcapi.1 changelog)
  configure_file(${TC_PACKAGING_DIR}/${name}.in ${TC_PACKAGING_OUT}/${name} @ONLY)
  add_custom_command(OUTPUT ${TC_PACKAGING_OUT}/${name}.gz
                     COMMAND gzip -9n -c ${TC_PACKAGING_OUT}/${name} > ${TC_PACKAGING_OUT}/${name}.gz
                     DEPENDS ${TC_PACKAGING_OUT}/${name} VERBATIM)
  list(APPEND TC_GZIPPED ${TC_PACKAGING_OUT}/${name}.gz)
endforeach()
add_custom_target(tc_package_docs ALL DEPENDS ${TC_GZIPPED})
install(FILES ${TC_PACKAGING_OUT}/tcapi.1.gz DESTINATION share/man/man1)
install(FILES ${TC_PACKAGING_OUT}/changelog.gz ${TC_PACKAGING_DIR}/copyright
        DESTINATION share/doc/tcapi)

# Absolute destinations: these belong where Debian's systemd and the admin
# look, whatever the prefix.
install(FILES ${TC_PACKAGING_DIR}/tcapi.service DESTINATION /lib/systemd/system)
install(FILES ${TC_PACKAGING_DIR}/tcapi.default DESTINATION /etc/default RENAME tcapi)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME tcapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TC_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TC_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "traffic-control web API for Linux routers")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tcapi serves a web API, and a page, that list and replace per-interface
bandwidth rules (guaranteed rate, ceiling, protocol, source, ports). Every
rule set is validated, applied to the kernel's traffic control (HTB classes
and u32 filters) with one tc batch per device, and only then stored.

The package holds the tcapi program, its traffic-control module and
libraries, the tcapi.service unit and tcapi setup, which writes the
router's settings.")
# Shared library dependencies from dpkg-shlibdeps; the private libraries
# resolve inside the package. tc is run, not linked, so it is named here
# (cp, mv and rm are essential).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2")
configure_file(${TC_PACKAGING_DIR}/conffiles ${TC_PACKAGING_OUT}/control/conffiles COPYONLY)
foreach(script postinst prerm postrm)
  configure_file(${TC_PACKAGING_DIR}/${script} ${TC_PACKAGING_OUT}/control/${script} COPYONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TC_PACKAGING_OUT}/control/conffiles ${TC_PACKAGING_OUT}/control/postinst
    ${TC_PACKAGING_OUT}/control/prerm ${TC_PACKAGING_OUT}/control/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
