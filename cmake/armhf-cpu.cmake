# The board's CPU, taken as the baseline that Debian's armhf libraries are
# built for: ARMv7-A with VFPv3-D16 and Thumb-2, floating-point arguments in
# VFP registers. Asking for more (NEON, 32 double registers) would tie the
# plug-in to boards that have it.
set(TMD_ARMHF_CPU_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
# The note that a parameter's passing changed in GCC 7.1 concerns objects built
# by older compilers, of which the board's build links none.
set(TMD_ARMHF_WARNING_FLAGS "-Wno-psabi")
set(CMAKE_C_FLAGS_INIT "${TMD_ARMHF_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TMD_ARMHF_CPU_FLAGS} ${TMD_ARMHF_WARNING_FLAGS}")
