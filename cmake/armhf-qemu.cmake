# Target programs (the test suite, its discovery) run under qemu-user. The
# C and C++ run time come from the cross toolchain's directory, the dynamic
# loader included: loader and libc must be one build, and Debian's multiarch
# libc6:armhf can be a different one. yaml-cpp comes from the unpacked
# sysroot. Programs that a target program starts (readelf from a test) are
# build-machine programs and run natively.
find_program(TMD_QEMU_ARM qemu-arm REQUIRED)
set(TMD_ARMHF_RUNTIME /usr/arm-linux-gnueabihf)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${TMD_QEMU_ARM} -L ${TMD_ARMHF_RUNTIME}
    -E LD_LIBRARY_PATH=${TMD_ARMHF_RUNTIME}/lib:${TMD_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf)
