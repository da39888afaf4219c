// The built-in name table: the names of the environment's variables with
// their store IDs, in the order the listing of all variables follows. The
// loader writes it to a store that has none.
#ifndef OLM_STORE_ENV_NAMES_H
#define OLM_STORE_ENV_NAMES_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

// One row of the table EnvInit writes into a store that has no name table. The id becomes the
// record's big-endian ID and the name follows it.
struct EnvBuiltinName {
    uint32_t id;
    const char *name;
};

// The count excludes the terminator row. The static_assert below fails the build if a row is added
// or removed without changing it.
constexpr size_t ENV_BUILTIN_NAMES = 86; // without the terminator

// EnvInit copies these rows in this order and stops at the first row whose id is 0. The IDs are
// not sorted, and name_to_id scans every row rather than relying on order. Index order is also
// what env_name_at and env_snapshot list.
inline constexpr EnvBuiltinName env_builtin_names[] = {
    {0x1FE, "@N"},
    {0x1AF, "AutoMDIX"},
    {0x103, "DMC"},
    {0x1CB, "HardwareFeatures"},
    {0x100, "HWRevision"},
    {0x104, "HWSubRevision"},
    {0x101, "ProductID"},
    {0x102, "SerialNumber"},
    {0x1CC, "SoftwareFeatures"},
    {0x1A9, "annex"},
    {0x181, "autoload"},
    {0x200, "bb0"},
    {0x201, "bb1"},
    {0x202, "bb2"},
    {0x203, "bb3"},
    {0x204, "bb4"},
    {0x205, "bb5"},
    {0x206, "bb6"},
    {0x207, "bb7"},
    {0x208, "bb8"},
    {0x209, "bb9"},
    {0x182, "bootloaderVersion"},
    {0x183, "bootserport"},
    {0x1AC, "bluetooth_key"},
    {0x184, "bluetooth"},
    {0x1A8, "country"},
    {0x185, "cpufrequency"},
    {0x1A1, "crash"},
    {0x186, "firstfreeaddress"},
    {0x1AE, "firmware_info"},
    {0x1A6, "firmware_version"},
    {0x187, "flashsize"},
    {0x1C9, "gpon_serial"},
    {0x1B9, "jffs2_size"},
    {0x1A0, "kernel_args"},
    {0x19F, "kernel_args1"},
    {0x1A7, "language"},
    {0x198, "linux_fs_start"},
    {0x1CD, "linux_fs_status"},
    {0x188, "maca"},
    {0x189, "macb"},
    {0x18A, "macwlan"},
    {0x196, "macwlan2"},
    {0x1CA, "macwlan3"},
    {0x18B, "macdsl"},
    {0x18C, "memsize"},
    {0x18D, "modetty0"},
    {0x18E, "modetty1"},
    {0x1C4, "modulemem"},
    {0x1B0, "mtd0"},
    {0x1B1, "mtd1"},
    {0x1B2, "mtd2"},
    {0x1B3, "mtd3"},
    {0x1B4, "mtd4"},
    {0x1B5, "mtd5"},
    {0x1B6, "mtd6"},
    {0x1B7, "mtd7"},
    {0x1BA, "mtd8"},
    {0x1BB, "mtd9"},
    {0x1BC, "mtd10"},
    {0x1BD, "mtd11"},
    {0x1BE, "mtd12"},
    {0x1BF, "mtd13"},
    {0x1C6, "mtd14"},
    {0x1C7, "mtd15"},
    {0x18F, "my_ipaddress"},
    {0x1C5, "plc_dak_nmk"},
    {0x190, "prompt"},
    {0x1C3, "provider"},
    {0x1AA, "ptest"},
    {0x191, "reserved"},
    {0x192, "req_fullrate_freq"},
    {0x193, "sysfrequency"},
    {0x1C1, "tr069_passphrase"},
    {0x1C0, "tr069_serial"},
    {0x1FD, "kestrin-version"},
    {0x194, "usb_board_mac"},
    {0x1A2, "usb_device_id"},
    {0x1A4, "usb_device_name"},
    {0x1A5, "usb_manufacturer_name"},
    {0x1A3, "usb_revision_id"},
    {0x195, "usb_rndis_mac"},
    {0x1C2, "webgui_pass"},
    {0x1B8, "radiocal"},
    {0x1AB, "wlan_key"},
    {0x1C8, "wlan_ssid"},
    {0, "zuende"}, // the terminator, not copied into the stored table
};
// The table must hold exactly ENV_BUILTIN_NAMES rows plus the terminator.
static_assert(sizeof env_builtin_names / sizeof env_builtin_names[0] == ENV_BUILTIN_NAMES + 1);

} // namespace olm

#endif
