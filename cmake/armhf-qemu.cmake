# Target programs (the test suite, its discovery) run under qemu-user. The
# C and C++ run time come from the cross toolchain's directory, the dynamic
# loader included: loader and libc must be one build, and Debian's multiarch
# libc6:armhf can be a different one. yaml-cpp comes from the unpacked
# sysroot; libmodbus, SQLite and jsoncpp from the multiarch directory, which
# the emulator reaches through the host's root. Programs that a target
# program starts (readelf, socat, mbpoll from a test) are build-machine
# programs and run natively; a target program that a test starts (the
# collector, the simulator) goes through a wrapper script that runs this
# same emulator, since binfmt may be absent.
find_program(TMD_QEMU_ARM qemu-arm REQUIRED)
set(TMD_ARMHF_RUNTIME /usr/arm-linux-gnueabihf)
set(TMD_ARMHF_EMULATOR
    ${TMD_QEMU_ARM} -L ${TMD_ARMHF_RUNTIME}
    -E LD_LIBRARY_PATH=${TMD_ARMHF_RUNTIME}/lib:${TMD_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TMD_ARMHF_EMULATOR})

# tmd_emulated_program(TARGET [VARIABLE]): writes TARGET's wrapper script
# beside it, as TARGET's file name with .qemu added, and sets VARIABLE, if
# given, to its path (a generator expression). The emulator reads further
# options from its environment (QEMU_LOG, QEMU_STRACE, ...).
function(tmd_emulated_program target)
  list(JOIN TMD_ARMHF_EMULATOR " " emulator)
  set(wrapper $<TARGET_FILE:${target}>.qemu)
  file(GENERATE OUTPUT ${wrapper}
    CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:${target}> \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
  if(ARGC GREATER 1)
    set(${ARGV1} ${wrapper} PARENT_SCOPE)
  endif()
endfunction()
