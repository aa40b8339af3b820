# Cross build for the collector board: 32-bit ARM Linux, hard-float EABI,
# with Debian's arm-linux-gnueabihf compilers. Target libraries come from
# Debian multiarch (/usr/lib/arm-linux-gnueabihf) and from TMD_ARMHF_SYSROOT,
# where packages that cannot be installed beside their x86-64 twin are
# unpacked.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(TMD_ARMHF_PREFIX arm-linux-gnueabihf-)
set(CMAKE_C_COMPILER ${TMD_ARMHF_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${TMD_ARMHF_PREFIX}g++)

# The multiarch libraries live under /, so / is a root; the library
# architecture above keeps searches in the armhf directories.
set(CMAKE_FIND_ROOT_PATH /)
if(TMD_ARMHF_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TMD_ARMHF_SYSROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TMD_ARMHF_SYSROOT)

# pkg-config reads only the armhf .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR}
    "${TMD_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

include("${CMAKE_CURRENT_LIST_DIR}/armhf-cpu.cmake")
