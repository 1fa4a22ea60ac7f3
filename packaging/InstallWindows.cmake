# What the Windows installer and the zip hold (scripts/windows.sh makes both with CPack), all in the program's
# folder: the two programs, the libraries they load with Qt's platform and style plugins, the template workbook,
# the logo, the README and the licence texts of everything shipped.
set(TESSARON_WINDOWS_RUNTIME "" CACHE STRING "The compiler's runtime DLLs (libstdc++, libgcc, winpthread) to ship")
set(TESSARON_WINDOWS_LICENCES "" CACHE PATH "Folder of the licence texts of the shipped libraries")

install(TARGETS tessaron-utility tessaron RUNTIME DESTINATION .)
install(FILES "${TEMPLATE_WORKBOOK}" run/NewTessaronLogo.png README.md DESTINATION .)
install(FILES packaging/copyright DESTINATION licences RENAME tessaron-utility.txt)
if(TESSARON_WINDOWS_LICENCES)
    install(DIRECTORY "${TESSARON_WINDOWS_LICENCES}/" DESTINATION licences)
endif()

# The libraries, from the toolchain folder that CMAKE_FIND_ROOT_PATH names.
set(TESSARON_WINDOWS_DLLS Qt5Core Qt5Gui Qt5Widgets libcrypto-3-x64 libssl-3-x64 libcurl libxlsxwriter libxml2 libzip
                          libzlib)
foreach(dll ${TESSARON_WINDOWS_DLLS})
    install(FILES "${TESSARON_WINDOWS_PREFIX}/bin/${dll}.dll" DESTINATION .)
endforeach()
install(FILES ${TESSARON_WINDOWS_RUNTIME} DESTINATION .)
install(FILES "${TESSARON_WINDOWS_PREFIX}/plugins/platforms/qwindows.dll" DESTINATION platforms)
install(FILES "${TESSARON_WINDOWS_PREFIX}/plugins/styles/qwindowsvistastyle.dll" DESTINATION styles)

set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_PACKAGE_NAME "Tessaron Utility")
set(CPACK_PACKAGE_VENDOR "Tessaron")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bulk user administration for a Tessaron device cloud")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tessaron Utility")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Tessaron Utility")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_SOURCE_DIR}/packaging/copyright")
set(CPACK_STRIP_FILES ON)
# The Start-menu entry starts the utility in its folder of the user's documents (app/workfolder.h); the
# uninstaller is registered in Apps & features and leaves that folder alone.
set(CPACK_NSIS_CREATE_ICONS_EXTRA
    "CreateShortCut '$SMPROGRAMS\\$STARTMENU_FOLDER\\Tessaron Utility.lnk' '$INSTDIR\\tessaron-utility.exe' '--menu-start'")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "Delete '$SMPROGRAMS\\$START_MENU\\Tessaron Utility.lnk'")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_INSTALLED_ICON_NAME tessaron-utility.exe)
# The installer and the uninstaller show the programs' icon.
set(CPACK_NSIS_MUI_ICON "${TESSARON_ICON}")
set(CPACK_NSIS_MUI_UNIICON "${TESSARON_ICON}")
set(CPACK_NSIS_DISPLAY_NAME "Tessaron Utility")
set(CPACK_NSIS_PACKAGE_NAME "Tessaron Utility")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
# A 64-bit installer for a 64-bit program: it installs into "Program Files", not "Program Files (x86)", and runs
# where only 64-bit Windows programs run (a 64-bit Wine too).
set(CPACK_NSIS_DEFINES "  Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# The installer and the zip are named apart (see packaging/CPackWindows.cmake.in).
configure_file(packaging/CPackWindows.cmake.in packaging/CPackWindows.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/packaging/CPackWindows.cmake")
include(CPack)
