# What `cmake --install` puts on the machine, and the Debian package that CPack makes of it (scripts/package.sh):
# the executable, its menu entry with the launcher it runs and the icon, the template workbook, the installed copy
# of the logo, the README and the licence; and tessaron, the command-line program, with the two man pages and its
# bash completion.
set(TESSARON_DATADIR "${CMAKE_INSTALL_DATADIR}/tessaron-utility")
set(TESSARON_LIBEXECDIR "${CMAKE_INSTALL_LIBEXECDIR}/tessaron-utility")
# Debian's place for a package's documents, share/doc/<package>.
set(TESSARON_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/tessaron-utility")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)

# The launcher finds the executable and the template from its own folder, so an install under another prefix works.
file(RELATIVE_PATH LAUNCHER_TO_UTILITY "${CMAKE_INSTALL_PREFIX}/${TESSARON_LIBEXECDIR}"
     "${CMAKE_INSTALL_FULL_BINDIR}/tessaron-utility")
file(RELATIVE_PATH LAUNCHER_TO_DATA "${CMAKE_INSTALL_PREFIX}/${TESSARON_LIBEXECDIR}"
     "${CMAKE_INSTALL_PREFIX}/${TESSARON_DATADIR}")
set(LAUNCHER_PATH "${CMAKE_INSTALL_PREFIX}/${TESSARON_LIBEXECDIR}/tessaron-utility-launcher")
configure_file(packaging/tessaron-utility-launcher.in packaging/tessaron-utility-launcher @ONLY)
configure_file(packaging/tessaron-utility.desktop.in packaging/tessaron-utility.desktop @ONLY)

install(TARGETS tessaron-utility tessaron RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Man pages go compressed, without a time stamp, as Debian wants them.
foreach(page tessaron tessaron-utility)
    configure_file(packaging/${page}.1 packaging/${page}.1 @ONLY)
    add_custom_command(OUTPUT packaging/${page}.1.gz COMMAND gzip -9nc packaging/${page}.1 > packaging/${page}.1.gz
                       DEPENDS ${CMAKE_BINARY_DIR}/packaging/${page}.1)
    list(APPEND TESSARON_MAN_PAGES ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz)
endforeach()
add_custom_target(tessaron_man_pages ALL DEPENDS ${TESSARON_MAN_PAGES})
install(FILES ${TESSARON_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/tessaron.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tessaron)
install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/tessaron-utility-launcher DESTINATION ${TESSARON_LIBEXECDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/tessaron-utility.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 22 24 32 48 64 128 256)
    install(FILES packaging/icons/${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME tessaron-utility.png)
endforeach()
install(FILES "${TEMPLATE_WORKBOOK}" run/NewTessaronLogo.png DESTINATION ${TESSARON_DATADIR})
install(FILES README.md packaging/copyright DESTINATION ${TESSARON_DOCDIR})

if(DEBIAN_PACKAGE)
    # Debian wants a changelog with every package, compressed without a time stamp.
    configure_file(packaging/changelog.in packaging/changelog @ONLY)
    add_custom_command(OUTPUT packaging/changelog.gz
                       COMMAND gzip -9nc packaging/changelog > packaging/changelog.gz
                       DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
    add_custom_target(tessaron_changelog ALL DEPENDS packaging/changelog.gz)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${TESSARON_DOCDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaron-utility)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tessaron <utility-support@example.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack indents the lines after the summary itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "bulk user administration for a Tessaron device cloud
Tessaron Utility creates, updates and deletes many user accounts of one
customer cloud at once from an xlsx workbook, and exports the cloud's
handsets and users to xlsx. Started from the menu, it keeps its files in
the folder Tessaron Utility of the user's documents or home folder. The
command tessaron does the same from a terminal or a timer, without a
display.
.
This build sends its requests to clouds under ${SERVICE_DOMAIN}.")
# Libraries the executable links come from dpkg-shlibdeps; the keychain library finds libsecret at run time.
# gnome-keyring is the credential store that a desktop without one needs, and Carlito stands in for the form's
# Calibri with the same metrics, so that no caption is cut.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, fonts-crosextra-carlito")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
