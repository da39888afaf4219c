// Settings of the library that the device's firmware fixes.
#pragma once

namespace portconf::settings {

// The default online-storage service: the address it had before it moved,
// which the fix-up replaces, and the address it has now.
inline constexpr const char *kOnlineStorageFormerUrl = "http://webdav.tarvo-online.example/";
inline constexpr const char *kOnlineStorageUrl = "https://webdav.tarvo-online.example/";

// The texts of the mount points, by text id, and what stands in for a missing one.
inline constexpr unsigned int kOnlineStorageTextId = 3357;
inline constexpr const char *kOnlineStorageName = "Online-Speicher";
inline constexpr unsigned int kInternalMemoryTextId = 3360;
inline constexpr const char *kInternalMemoryName = "Interner Speicher";

} // namespace portconf::settings
