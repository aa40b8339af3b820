# The board's CPU as Debian's armhf libraries assume it: ARMv7-A with
# VFPv3-D16, Thumb-2 code, floating-point arguments in VFP registers. Code
# built for more (NEON, 32 double registers) would not run beside them.
set(TMD_ARMHF_CPU_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(CMAKE_C_FLAGS_INIT "${TMD_ARMHF_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TMD_ARMHF_CPU_FLAGS}")
