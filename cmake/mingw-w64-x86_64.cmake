# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix threads), against the libraries that
# scripts/windows.sh built into TESSARON_WINDOWS_PREFIX (given with -D or in the environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TESSARON_WINDOWS_TARGET x86_64-w64-mingw32)

# The unsuffixed names are Debian alternatives that default to win32 threads, without std::thread.
set(CMAKE_C_COMPILER ${TESSARON_WINDOWS_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSARON_WINDOWS_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSARON_WINDOWS_TARGET}-windres)
set(CMAKE_AR ${TESSARON_WINDOWS_TARGET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TESSARON_WINDOWS_TARGET}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TESSARON_WINDOWS_PREFIX AND DEFINED ENV{TESSARON_WINDOWS_PREFIX})
    set(TESSARON_WINDOWS_PREFIX "$ENV{TESSARON_WINDOWS_PREFIX}")
endif()
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSARON_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${TESSARON_WINDOWS_PREFIX}")
# Programs (moc, rcc, uic, pkg-config) run here; libraries, headers and packages come from Windows builds only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks at the Windows libraries' .pc files alone.
if(TESSARON_WINDOWS_PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR} "${TESSARON_WINDOWS_PREFIX}/lib/pkgconfig:${TESSARON_WINDOWS_PREFIX}/share/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
# Programs built here that the build runs (the template writer) and the tests run under the emulator that
# scripts/windows.sh passes as CMAKE_CROSSCOMPILING_EMULATOR (Wine, with the libraries' folder on its path).
