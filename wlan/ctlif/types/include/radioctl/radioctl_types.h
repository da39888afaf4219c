/* Units, vocabularies, status words and small value types of the WLAN control
 * interface.
 *
 * Frequencies and bandwidths are unsigned counts of kHz (channel 36 is 5180000);
 * powers in channel lists are whole dBm. The functions here are pure and may be
 * called from any thread. */
#ifndef RADIOCTL_TYPES_H
#define RADIOCTL_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include <radioctl/radioctl_api.h>

RADIOCTL_BEGIN_DECLS

/* Radio bands: one bit each; a set of bands is their OR (3 is not a band). */
typedef uint8_t radioctl_radio_band;
#define RADIOCTL_RADIO_BAND_NONE 0u
#define RADIOCTL_RADIO_BAND_2_4GHZ 1u
#define RADIOCTL_RADIO_BAND_5GHZ 2u
#define RADIOCTL_RADIO_BAND_6GHZ 4u

/* Sub-bands: 5 GHz 5490000..5895000 is HIGH, 5170000..5330000 LOW; 2.4 and 6 GHz FULL. */
typedef uint8_t radioctl_radio_sub_band;
#define RADIOCTL_RADIO_SUB_BAND_NONE 0u
#define RADIOCTL_RADIO_SUB_BAND_FULL 1u
#define RADIOCTL_RADIO_SUB_BAND_HIGH 2u
#define RADIOCTL_RADIO_SUB_BAND_LOW 3u

/* Channel widths: one bit each, 0 is invalid. */
typedef uint16_t radioctl_channel_width;
#define RADIOCTL_CHANNEL_WIDTH_INVALID 0u
#define RADIOCTL_CHANNEL_WIDTH_20 1u
#define RADIOCTL_CHANNEL_WIDTH_40 2u
#define RADIOCTL_CHANNEL_WIDTH_80 4u
#define RADIOCTL_CHANNEL_WIDTH_80P80 8u
#define RADIOCTL_CHANNEL_WIDTH_160 16u
#define RADIOCTL_CHANNEL_WIDTH_320 32u

/* WLAN modes: the 802.11 generations a radio or station uses. */
typedef uint32_t radioctl_wlan_mode;
#define RADIOCTL_WLAN_MODE_11A 0x01u
#define RADIOCTL_WLAN_MODE_11B 0x02u
#define RADIOCTL_WLAN_MODE_11G 0x04u
#define RADIOCTL_WLAN_MODE_11N 0x08u
#define RADIOCTL_WLAN_MODE_11AC 0x10u
#define RADIOCTL_WLAN_MODE_11AX 0x20u
#define RADIOCTL_WLAN_MODE_11BE 0x40u

/* Channel capability flags of a channel list entry. */
#define RADIOCTL_CHANNEL_CAP_HT20 0x01u
#define RADIOCTL_CHANNEL_CAP_HT40 0x02u
#define RADIOCTL_CHANNEL_CAP_HT80 0x04u
#define RADIOCTL_CHANNEL_CAP_HT8080 0x08u
#define RADIOCTL_CHANNEL_CAP_HT160 0x10u
#define RADIOCTL_CHANNEL_CAP_HT320 0x20u
#define RADIOCTL_CHANNEL_CAP_DFS 0x40u
#define RADIOCTL_CHANNEL_CAP_DFS_WEATHER 0x80u

/* Channel state flags of a channel list entry (0x080 is a DFS-only state). */
#define RADIOCTL_CHANNEL_STATE_ACTIVE 0x001u
#define RADIOCTL_CHANNEL_STATE_PRI_CHAN 0x002u
#define RADIOCTL_CHANNEL_STATE_PRECAC_TODO 0x004u
#define RADIOCTL_CHANNEL_STATE_CAC_RUNNING 0x008u
#define RADIOCTL_CHANNEL_STATE_DFS_CLEAR 0x010u
#define RADIOCTL_CHANNEL_STATE_RADAR_FOUND 0x020u
#define RADIOCTL_CHANNEL_STATE_INTERFERENCE_FOUND 0x040u
#define RADIOCTL_CHANNEL_STATE_DFS_ONLY 0x080u
#define RADIOCTL_CHANNEL_STATE_1_MINUTE_OFF 0x100u
#define RADIOCTL_CHANNEL_STATE_10_MINUTES_OFF 0x200u
#define RADIOCTL_CHANNEL_STATE_PUNCTURED 0x400u

/* Channel user flags. */
#define RADIOCTL_CHANNEL_USER_REMOTE_DISTURBER 0x1u
#define RADIOCTL_CHANNEL_USER_PERFORMANCE_OPTIMIZATION 0x2u
#define RADIOCTL_CHANNEL_USER_DEBUG 0x4u

/* Status words of every request and asynchronous result. Any other value is a
 * negated errno value. */
typedef int32_t radioctl_status_t;
#define RADIOCTL_STATUS_SUCCESS ((radioctl_status_t)0)
#define RADIOCTL_STATUS_FINISHED ((radioctl_status_t)1)
#define RADIOCTL_STATUS_PENDING ((radioctl_status_t)2)
#define RADIOCTL_STATUS_READY ((radioctl_status_t)3)
#define RADIOCTL_STATUS_CANCELED ((radioctl_status_t)4)
#define RADIOCTL_STATUS_TIMEOUT ((radioctl_status_t)5)
#define RADIOCTL_STATUS_FAIL_GENERAL ((radioctl_status_t)0x80000001u)
#define RADIOCTL_STATUS_FAIL_NOT_SUPPORTED ((radioctl_status_t)0x80000002u)
#define RADIOCTL_STATUS_FAIL_NOT_APPLICABLE ((radioctl_status_t)0x80000003u)
#define RADIOCTL_STATUS_FAIL_SUBORDINATED ((radioctl_status_t)0x80000004u)
#define RADIOCTL_STATUS_FAIL_PARSING ((radioctl_status_t)0x80000007u)

/* One operating channel. The invalid value is {0, 0, 0, 0xffff}. */
typedef struct radioctl_channel_info {
    uint32_t primary; /* primary 20 MHz channel, kHz */
    uint32_t centre; /* centre of the whole channel, kHz */
    uint16_t width; /* RADIOCTL_CHANNEL_WIDTH_* */
    uint16_t puncture_map; /* bit per 20 MHz sub-channel from the lowest; set = punctured */
} radioctl_channel_info;

#define RADIOCTL_CHANNEL_INFO_INVALID_PUNCTURE_MAP 0xffffu

/* Packed byte arrays: a length byte, then the octets and a terminating zero. */
#define RADIOCTL_MAC_ADDR_LEN 6
#define RADIOCTL_UUID_LEN 16
#define RADIOCTL_SSID_MAX 32
#define RADIOCTL_KEY_MAX 64
#define RADIOCTL_STRING_MAX 128

typedef struct radioctl_ssid {
    uint8_t len;
    uint8_t ssid[RADIOCTL_SSID_MAX + 1];
} radioctl_ssid;

typedef struct radioctl_key {
    uint8_t len;
    char key[RADIOCTL_KEY_MAX + 1];
} radioctl_key;

typedef struct radioctl_string {
    uint8_t len;
    char str[RADIOCTL_STRING_MAX + 1];
} radioctl_string;

RADIOCTL_STATIC_ASSERT(sizeof(radioctl_channel_info) == 12, "channel info size");
RADIOCTL_STATIC_ASSERT(offsetof(radioctl_channel_info, centre) == 4, "channel info centre");
RADIOCTL_STATIC_ASSERT(offsetof(radioctl_channel_info, width) == 8, "channel info width");
RADIOCTL_STATIC_ASSERT(offsetof(radioctl_channel_info, puncture_map) == 10, "channel info map");
RADIOCTL_STATIC_ASSERT(sizeof(radioctl_ssid) == 34, "ssid size");
RADIOCTL_STATIC_ASSERT(sizeof(radioctl_key) == 66, "key size");
RADIOCTL_STATIC_ASSERT(sizeof(radioctl_string) == 130, "string size");

/* Compares: -1, 0, 1 or the underlying byte/string comparison; NULL orders
 * before non-NULL, two NULLs are equal. */
RADIOCTL_API int radioctl_types_channel_info_compare(const radioctl_channel_info *a,
                                                     const radioctl_channel_info *b);
RADIOCTL_API int radioctl_types_ssid_compare(const radioctl_ssid *a, const radioctl_ssid *b);
RADIOCTL_API int radioctl_types_key_compare(const radioctl_key *a, const radioctl_key *b);
RADIOCTL_API int radioctl_types_string_compare(const radioctl_string *a, const radioctl_string *b);

/* 1 when mode lies in 1..127 and does not mix a 5 GHz-only mode (11A, 11AC)
 * with a 2.4 GHz-only mode (11B, 11G), else 0. */
RADIOCTL_API int radioctl_wlan_mode_is_valid(radioctl_wlan_mode mode);
/* The widest channel width a valid mode set allows, 0 for an invalid set. */
RADIOCTL_API radioctl_channel_width
radioctl_get_highest_channel_width_from_mode(radioctl_wlan_mode mode);

/* 802.11k measurement bytes: RSNI in half-dB steps offset 10 dB, RCPI and ANPI
 * in half-dBm steps offset 110 dBm. Not-a-number converts to byte 0. */
RADIOCTL_API float radioctl_rsni_val_to_dB(int32_t v);
RADIOCTL_API float radioctl_rcpi_val_to_dBm(uint8_t v);
RADIOCTL_API float radioctl_anpi_val_to_dBm(uint8_t v);
RADIOCTL_API uint8_t dB_to_radioctl_rsni_val(float dB);
RADIOCTL_API uint8_t dBm_to_radioctl_rcpi_val(float dBm);
RADIOCTL_API uint8_t dBm_to_radioctl_anpi_val(float dBm);

/* 10^(dB/10) in single precision; for a dBm value that is its power in mW. */
RADIOCTL_API float radioctl_dB_to_factor(float dB);
RADIOCTL_API float radioctl_dBm_to_power_mW(float dBm);
/* 10*log10(signal/noise - 1); a ratio that is not above 0 (not-a-number
 * included) gives -FLT_MAX, zero noise under a positive signal +FLT_MAX. */
RADIOCTL_API float radioctl_calculate_rsni_dB(float signal, float noise);

/* Text of a status word; other values are negated errno values and give the
 * system's error text. Never NULL; the caller does not free it. A text stays
 * valid for at least the next seven calls in the same thread. */
RADIOCTL_API const char *radioctl_str_status(radioctl_status_t status);

RADIOCTL_END_DECLS

#endif
