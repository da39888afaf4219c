// Frames between the UPnP library stand-in, the server simulator and its
// command tool: a u32 little-endian body length, then the body, a sequence of
// fields, each a u16 little-endian length and its bytes. The first field
// names the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace upnpwire {

// Where the server takes library connections and command-tool connections.
inline constexpr const char *kApiSocket = "/var/upnpapi.sock";
inline constexpr const char *kCtlSocket = "/var/upnpsim.ctl";

inline constexpr size_t kMaxBody = 65536;

using Fields = std::vector<std::string>;

// One frame of these fields; empty when a field or the whole would not fit.
std::string encode(const Fields &fields);

// Takes one frame from the front of the bytes: its size with fields filled
// in, 0 when more bytes are needed, -1 when the bytes are no frame (then the
// connection is given up).
long decode(const uint8_t *bytes, size_t size, Fields &fields);

// A whole frame read from a descriptor within timeout_ms; false on end,
// error, time-out or a malformed frame. Bytes read beyond it go to rest.
bool read_frame(int fd, Fields &fields, int timeout_ms, std::string *rest = nullptr);
// Writes all of the bytes to a blocking descriptor.
bool write_all(int fd, std::string_view bytes);

} // namespace upnpwire
