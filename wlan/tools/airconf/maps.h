// The control interface's values in this library's numbering.
#pragma once

#include <cstdint>

#include <radioctl/radioctl_types.h>

namespace airconf {

uint32_t map_station_state(uint32_t state);
uint8_t map_station_type(uint8_t type);
uint8_t map_cipher(uint8_t security);
// Interface band bits to WLAN_BAND_* and back (anything unknown: 5, no band).
uint8_t map_band(uint32_t band);
uint8_t map_band_to_interface(int band);
uint16_t map_width_to_mhz(uint16_t width);
uint32_t map_capabilities(uint32_t caps);
uint32_t map_station_flags(uint32_t flags);
// Quality of an RSSI byte taken as unsigned (-60 dBm is 196).
uint8_t rssi_quality(uint8_t rssi);

struct ChannelSpan {
    uint8_t channel;
    uint8_t lowest;
    uint8_t highest;
};
// The channel of a primary frequency and the lowest and highest channel its
// channel covers, by the band of the primary frequency.
ChannelSpan channel_span(const radioctl_channel_info &ci);

} // namespace airconf
