# Cross toolchain for the device's Linux side: 32-bit ARMv7, little-endian,
# soft-float calling convention (Debian's armel). The compilers are the host's
# armel cross compilers; every library beyond their C and C++ runtime, and
# the armel system the tests run on under qemu-user, come from a sysroot of
# the target build's own (scripts/armel-sysroot lays it out in
# build/sysroot-armel from Debian's armel packages, once), so that nothing of
# the host's own packages takes part. Nothing here executes an ARM file
# directly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(HG_ARM_TRIPLE arm-linux-gnueabi)
set(CMAKE_LIBRARY_ARCHITECTURE ${HG_ARM_TRIPLE})

cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH hg_source_dir)
set(HG_ARMEL_SYSROOT ${hg_source_dir}/build/sysroot-armel)
# Does nothing once the sysroot is there (also in the try-compile projects,
# which read this file again).
execute_process(COMMAND ${hg_source_dir}/scripts/armel-sysroot ${HG_ARMEL_SYSROOT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scripts/armel-sysroot could not lay out ${HG_ARMEL_SYSROOT}")
endif()

set(CMAKE_C_COMPILER ${HG_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HG_ARM_TRIPLE}-g++)
set(CMAKE_ASM_COMPILER ${HG_ARM_TRIPLE}-gcc)
set(hg_arm_flags "-march=armv7-a -marm -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${hg_arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${hg_arm_flags}")
set(CMAKE_ASM_FLAGS_INIT "${hg_arm_flags}")

# Libraries, headers and packages from the sysroot only; programs (rpcgen,
# python3, the generators) are the host's. The compilers take the sysroot for
# headers; the linker finds its libraries by their full paths and what those
# need through -rpath-link, and has no sysroot of its own, which it would put
# in front of the build tree's own run paths.
set(CMAKE_SYSROOT_COMPILE ${HG_ARMEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${HG_ARMEL_SYSROOT})
set(hg_link_dirs "${HG_ARMEL_SYSROOT}/lib/${HG_ARM_TRIPLE}:${HG_ARMEL_SYSROOT}/usr/lib/${HG_ARM_TRIPLE}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${hg_link_dirs}")
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${HG_ARMEL_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    ${HG_ARMEL_SYSROOT}/usr/lib/${HG_ARM_TRIPLE}/pkgconfig:${HG_ARMEL_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and programs the build runs, such as the image builder) run
# under qemu-user on the sysroot's loader and libraries: qemu-user looks a
# path up below -L first.
find_program(HG_QEMU_ARM qemu-arm)
if(NOT HG_QEMU_ARM)
  set(HG_QEMU_ARM qemu-arm)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${HG_QEMU_ARM} -L ${HG_ARMEL_SYSROOT})
