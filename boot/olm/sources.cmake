# The loader's own sources, the same in the device image and in olm_sim.
set(OLM_LOADER_SOURCES
  core/string.cpp
  core/format.cpp
  core/queue.cpp
  core/timer.cpp
  core/main.cpp
  core/exception.cpp
  core/autoload.cpp
  core/banner.cpp
  core/boot_info.cpp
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
  shell/tokenize.cpp
  store/vrex.cpp
  store/vrex_write.cpp
  store/env.cpp
  store/config.cpp
  store/flash.cpp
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
)
# Freestanding C++: no exceptions, no RTTI, no hidden calls into a C library.
# g++ needs telling not to turn our own loops into memset/memcpy calls; clang's
# -ffreestanding already implies -fno-builtin, which keeps it from doing so.
set(OLM_FREESTANDING_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns> -fno-asynchronous-unwind-tables
)

# The maker's three-byte prefix of the default MAC address, "XX:XX:XX"; the
# loader sees it as the number OLM_MAC_PREFIX.
set(OLM_MAC_PREFIX "02:4B:56" CACHE STRING "prefix of olm's default MAC address (XX:XX:XX)")
if(NOT OLM_MAC_PREFIX MATCHES "^[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]$")
  message(FATAL_ERROR "OLM_MAC_PREFIX must read XX:XX:XX in hexadecimal, not '${OLM_MAC_PREFIX}'")
endif()
string(REPLACE ":" "" olm_mac_digits "${OLM_MAC_PREFIX}")
set(OLM_LOADER_DEFINITIONS OLM_MAC_PREFIX=0x${olm_mac_digits})
