# Cross toolchain for the device's Linux side: 32-bit ARMv7, little-endian,
# soft-float calling convention (Debian's armel). The libraries come from
# Debian's multiarch armel packages beside the host's (scripts/deps); tests
# run under qemu-user, since nothing here may execute an ARM file directly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(HG_ARM_TRIPLE arm-linux-gnueabi)
set(CMAKE_LIBRARY_ARCHITECTURE ${HG_ARM_TRIPLE})

set(CMAKE_C_COMPILER ${HG_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HG_ARM_TRIPLE}-g++)
set(CMAKE_ASM_COMPILER ${HG_ARM_TRIPLE}-gcc)
set(hg_arm_flags "-march=armv7-a -marm -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${hg_arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${hg_arm_flags}")
set(CMAKE_ASM_FLAGS_INIT "${hg_arm_flags}")

# Libraries and headers from the target's folders only; programs (rpcgen,
# python3, the generators) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${HG_ARM_TRIPLE})
set(CMAKE_SYSROOT "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers from the armel folders alone.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${HG_ARM_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and programs the build runs, such as the image builder) run
# under qemu-user with the multiarch armel loader and libraries (libc6:armel):
# the loader of the cross compiler's own folder (/usr/arm-linux-gnueabi) does
# not start threads under qemu-user. The multiarch folders come first on the
# library path, before the host's ld.so.cache.
find_program(HG_QEMU_ARM qemu-arm)
if(NOT HG_QEMU_ARM)
  set(HG_QEMU_ARM qemu-arm)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${HG_QEMU_ARM} -L /
    -E LD_LIBRARY_PATH=/lib/${HG_ARM_TRIPLE}:/usr/lib/${HG_ARM_TRIPLE})
