# The loader's own sources, the same in the device image and in olm_sim.
set(OLM_LOADER_SOURCES
  core/string.cpp
  core/format.cpp
  core/queue.cpp
  core/timer.cpp
  start/main.cpp
  core/exception.cpp
  start/autoload.cpp
  start/banner.cpp
  start/timer_task.cpp
  core/loader.cpp
  core/boot_info.cpp
  core/crc32.cpp
  drivers/serial.cpp
  drivers/nand_driver.cpp
  drivers/nand_ops.cpp
  drivers/mdio.cpp
  drivers/qca8075.cpp
  drivers/bam.cpp
  drivers/qpic_nand.cpp
  drivers/edma.cpp
  drivers/eth_board.cpp
  drivers/psgmii.cpp
  net/net.cpp
  net/arp.cpp
  net/icmp.cpp
  net/discovery.cpp
  net/tcp.cpp
  net/ftp.cpp
  net/ftp_data.cpp
  shell/tokenize.cpp
  shell/editor.cpp
  shell/commands.cpp
  store/vrex.cpp
  store/vrex_read.cpp
  store/vrex_write.cpp
  store/env.cpp
  store/config.cpp
  store/flash.cpp
  store/failsafe.cpp
  store/spare_rewrite.cpp
  board/time.cpp
  board/led.cpp
  board/board.cpp
  board/mmu.cpp
  board/cache.cpp
  board/copro.cpp
  board/pins.cpp
  board/audio_clock.cpp
  board/eth_reset.cpp
  board/smc.cpp
  board/memtest.cpp
  image/fdt.cpp
  image/fit.cpp
  image/load_ranges.cpp
  image/kernel_args.cpp
  image/kernel_dtb.cpp
  image/flash_size_check.cpp
  image/handover.cpp
  image/kernel_load.cpp
  image/kernel_slot.cpp
  board/mem_range.cpp
)

# The LZMA SDK's decoder (Debian's lzma-dev), compiled as C into both builds.
# Its <string.h> is the loader's stand-in, so its memcpy is the loader's.
set(OLM_LZMA_SDK_DIR /usr/include/lzma)
if(NOT EXISTS ${OLM_LZMA_SDK_DIR}/LzmaDec.c)
  message(FATAL_ERROR "LzmaDec.c of the LZMA SDK not found in ${OLM_LZMA_SDK_DIR} (package lzma-dev)")
endif()
set(OLM_LZMA_SOURCE ${OLM_LZMA_SDK_DIR}/LzmaDec.c)
# olm_lzma_source_properties(OLM_DIR): the stand-in <string.h> for the
# decoder only, the SDK's headers for the loader code calling it.
macro(olm_lzma_source_properties olm_dir)
  set_source_files_properties(${OLM_LZMA_SOURCE} PROPERTIES
    INCLUDE_DIRECTORIES ${olm_dir}/image/lzma_sdk
    COMPILE_OPTIONS "-ffreestanding;-fno-builtin;-w")
  set_source_files_properties(${olm_dir}/image/kernel_load.cpp PROPERTIES
    INCLUDE_DIRECTORIES ${OLM_LZMA_SDK_DIR})
endmacro()
# Freestanding C++: no exceptions, no RTTI, no hidden calls into a C library.
# g++ needs telling not to turn our own loops into memset/memcpy calls; clang's
# -ffreestanding already implies -fno-builtin, which keeps it from doing so.
set(OLM_FREESTANDING_FLAGS
  -ffreestanding -fno-asynchronous-unwind-tables
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>
  $<$<COMPILE_LANG_AND_ID:C,GNU>:-fno-tree-loop-distribute-patterns>
  $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-tree-loop-distribute-patterns>
)

# The maker's three-byte prefix of the default MAC address, "XX:XX:XX"; the
# loader sees it as the number OLM_MAC_PREFIX.
set(OLM_MAC_PREFIX "02:4B:56" CACHE STRING "prefix of olm's default MAC address (XX:XX:XX)")
if(NOT OLM_MAC_PREFIX MATCHES "^[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]$")
  message(FATAL_ERROR "OLM_MAC_PREFIX must read XX:XX:XX in hexadecimal, not '${OLM_MAC_PREFIX}'")
endif()
string(REPLACE ":" "" olm_mac_digits "${OLM_MAC_PREFIX}")
set(OLM_LOADER_DEFINITIONS OLM_MAC_PREFIX=0x${olm_mac_digits})

# The recovery FTP login (user name and password alike, any letter case):
# 1 to 15 characters without blanks. The loader never prints it.
set(OLM_FTP_CREDENTIAL "tovi5" CACHE STRING "login of olm's recovery FTP server")
string(FIND "${OLM_FTP_CREDENTIAL}" "\\" olm_ftp_backslash)
string(FIND "${OLM_FTP_CREDENTIAL}" "\"" olm_ftp_quote)
if(NOT OLM_FTP_CREDENTIAL MATCHES "^[!-~]+$" OR olm_ftp_backslash GREATER -1 OR olm_ftp_quote GREATER -1)
  message(FATAL_ERROR "OLM_FTP_CREDENTIAL must be printable characters without blanks, quotes or backslashes")
endif()
string(LENGTH "${OLM_FTP_CREDENTIAL}" olm_ftp_credential_length)
if(olm_ftp_credential_length GREATER 15)
  message(FATAL_ERROR "OLM_FTP_CREDENTIAL may have at most 15 characters")
endif()
list(APPEND OLM_LOADER_DEFINITIONS "OLM_FTP_CREDENTIAL=\"${OLM_FTP_CREDENTIAL}\"")
