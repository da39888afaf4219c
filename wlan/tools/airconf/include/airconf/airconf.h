/* Blocking calls over the WLAN daemon's asynchronous client library: scans, the
 * radio environment, station tables, channel lists, airtime samples, interface
 * statistics, features and station states.
 *
 * One connection per process, opened on demand; one call at a time from one
 * thread. Interface patterns select a role by interface name; a trailing "*"
 * matches every name that begins with what precedes it. */
#ifndef AIRCONF_AIRCONF_H
#define AIRCONF_AIRCONF_H

#include <stddef.h>
#include <stdint.h>

#include <radioctl/radioctl_client.h>

#if defined(__GNUC__)
#define AIRCONF_API __attribute__((visibility("default")))
#else
#define AIRCONF_API
#endif

#ifdef __cplusplus
extern "C" {
#define AIRCONF_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define AIRCONF_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- This library's numbering ------------------------------------------------------- */

/* Bands. */
#define WLAN_BAND_2_4GHZ 1
#define WLAN_BAND_5GHZ 2
#define WLAN_BAND_6GHZ 3
#define WLAN_BAND_NONE 4

/* Capability bits (wlan_get_features, radio environment parameter 9). */
#define WLAN_CAP_WPA 0x000001u
#define WLAN_CAP_WPA2 0x000002u
#define WLAN_CAP_WPS 0x000004u
#define WLAN_CAP_WME 0x000008u
#define WLAN_CAP_QCA 0x000010u
#define WLAN_CAP_PRIV 0x000020u
#define WLAN_CAP_STBC 0x000040u
#define WLAN_CAP_TXBF 0x000080u
#define WLAN_CAP_LDPC 0x000100u
#define WLAN_CAP_VEK 0x000200u
#define WLAN_CAP_VEKWDS2 0x000400u
#define WLAN_CAP_MUMIMO 0x000800u
#define WLAN_CAP_2GHZ 0x001000u
#define WLAN_CAP_5GHZ 0x002000u
#define WLAN_CAP_RRM 0x004000u
#define WLAN_CAP_FBT 0x008000u
#define WLAN_CAP_BTM 0x010000u
#define WLAN_CAP_256QAM 0x020000u
#define WLAN_CAP_WPA3 0x040000u
#define WLAN_CAP_OWE 0x080000u
#define WLAN_CAP_OWE_TRANS 0x100000u
#define WLAN_CAP_1024QAM 0x200000u
#define WLAN_CAP_6GHZ 0x400000u

/* Station flags of a station record. */
#define WLAN_STA_FLAG_AP 0x8u
#define WLAN_STA_FLAG_MU_MIMO 0x1000u

/* ---- Station table ------------------------------------------------------------------- */

/* One station: 99 bytes, packed, little-endian. */
typedef struct __attribute__((packed)) wlan_sta_entry {
    uint8_t hwaddr[6];
    uint32_t state;
    char ssid[32]; /* always "unknown", zero-filled */
    uint16_t active_rate;
    uint32_t value1; /* 1 */
    uint32_t value2; /* 1 */
    uint32_t wme;
    uint8_t cipher;
    int16_t rssi; /* dBm */
    uint8_t quality;
    uint32_t wlan_mode;
    uint16_t freq; /* MHz */
    uint16_t channel;
    uint32_t flags;
    uint32_t flags_set;
    uint32_t rate;
    uint32_t counter1;
    uint32_t counter2;
    uint32_t capabilities;
    uint8_t station_type;
    uint8_t streams_rx;
    uint8_t streams_tx;
    uint16_t channel_width; /* MHz */
    uint8_t mu_mimo_group;
    uint8_t mu_mimo_position;
} wlan_sta_entry;

#define WLAN_STA_TBL_ENTRIES 64

/* Filled from the front; the first record with an all-zero address ends it. */
typedef struct wlan_sta_tbl {
    wlan_sta_entry entries[WLAN_STA_TBL_ENTRIES];
} wlan_sta_tbl;

/* ---- Channel list -------------------------------------------------------------------- */

typedef struct wlan_channel_entry {
    uint32_t channel;
    uint32_t freq; /* MHz */
    int32_t max_power; /* dBm */
    int32_t max_reg_power; /* dBm */
    uint32_t caps; /* RADIOCTL_CHANNEL_CAP_* */
    uint32_t state; /* RADIOCTL_CHANNEL_STATE_* */
    uint32_t user_flags; /* RADIOCTL_CHANNEL_USER_* */
} wlan_channel_entry;

/* count holds the capacity in entries on input and the number filled on output. */
typedef struct wlan_channel_list {
    uint32_t count;
    wlan_channel_entry entries[];
} wlan_channel_list;

/* ---- Airtime samples ---------------------------------------------------------------------- */

typedef struct wlan_airtime_pair {
    uint8_t rx_load;
    uint8_t tx_load;
} wlan_airtime_pair;

/* words are passed to the daemon unchanged; words[2] is the number of pairs the
 * record has room for. */
typedef struct wlan_airtime_log {
    uint32_t words[3];
    wlan_airtime_pair pairs[];
} wlan_airtime_log;

/* ---- Radio environment buffer -----------------------------------------------------------
 * Little-endian and unaligned. A 14-byte header, then entries: a type byte, a
 * u32 count of the parameter bytes that follow, then parameters of a type byte,
 * a length byte and the value. Readers rely on the header's entry-byte count. */
#define WLAN_RADIO_ENV_HEADER_LEN 14u
#define WLAN_RADIO_ENV_ENTRY_COUNT_AT 0u /* u16: entries produced, written or not */
#define WLAN_RADIO_ENV_SCAN_TIME_LOW_AT 2u /* u32: last scan, seconds since boot */
#define WLAN_RADIO_ENV_SCAN_TIME_HIGH_AT 6u
#define WLAN_RADIO_ENV_ENTRY_BYTES_AT 10u /* u32: bytes of entries after the header */
#define WLAN_RADIO_ENV_ENTRY_HEAD_LEN 5u
#define WLAN_RADIO_ENV_PARAM_HEAD_LEN 2u

enum wlan_radio_env_entry_type {
    WLAN_RADIO_ENV_SELF = 1,
    WLAN_RADIO_ENV_AP = 2,
    WLAN_RADIO_ENV_CLIENT = 3,
    WLAN_RADIO_ENV_MICROWAVE = 4,
    WLAN_RADIO_ENV_TV = 5,
    WLAN_RADIO_ENV_RADAR = 6,
    WLAN_RADIO_ENV_RADIO = 7,
    WLAN_RADIO_ENV_BLUETOOTH = 8,
    WLAN_RADIO_ENV_UNSPECIFIC = 9,
};

enum wlan_radio_env_param_type {
    WLAN_RADIO_ENV_P_SSID = 1, /* SSID bytes and a zero, at most 33 */
    WLAN_RADIO_ENV_P_RSSI = 2, /* i8 dBm */
    WLAN_RADIO_ENV_P_MAC = 3, /* 6 bytes */
    WLAN_RADIO_ENV_P_MODE = 4, /* u32 wlan mode flags */
    WLAN_RADIO_ENV_P_CHANNEL = 5, /* channel, lowest, highest: 3 bytes */
    WLAN_RADIO_ENV_P_AGE = 6, /* u32 ms */
    WLAN_RADIO_ENV_P_BLOCKED = 7, /* u32 ms a channel stays blocked by radar */
    WLAN_RADIO_ENV_P_BAND = 8, /* 1 byte, WLAN_BAND_* */
    WLAN_RADIO_ENV_P_CAPS = 9, /* u32 WLAN_CAP_* */
    WLAN_RADIO_ENV_P_FREQ = 10, /* u16 MHz */
    WLAN_RADIO_ENV_P_QUALITY = 11, /* 1 byte */
    WLAN_RADIO_ENV_P_NOISE = 12, /* i16 dBm */
    WLAN_RADIO_ENV_P_UNKNOWN = 13, /* raw bytes */
};

/* ---- Calls ----------------------------------------------------------------------------------- */

/* Counts a user; the connection opens on the first request. 0. */
AIRCONF_API int wlan_airconfutil_init(void);
/* Drops a user; the last one closes the connection. */
AIRCONF_API int wlan_airconfutil_deinit(void);

/* 0 with *size the report's length; 4 when the buffer is absent or smaller than
 * the report (*size the needed length; what fitted is written); 1 for no
 * connection, no memory, no role or a failed request. */
AIRCONF_API int wlan_airconfutil_get_radio_env(const char *pattern, void *buffer, uint32_t *size);

/* 0; -1 for an absent argument, no connection, no role or a failed request; 1
 * when memory is short. */
AIRCONF_API int wlan_get_sta_tbl(const char *pattern, wlan_sta_tbl *table);
AIRCONF_API int wlan_get_sta_tbl2(const char *pattern, wlan_sta_tbl *table);

/* The channels of every radio of a band (WLAN_BAND_*), one radio after the
 * other. 0; 4 when the list is too small (count 0); 2 when the daemon does not
 * support it; 1 for other failures. */
AIRCONF_API int wlan_airconfutil_get_channel_list(int band, wlan_channel_list *list);
/* Load pairs of the radio with that device name. 0 or 1. */
AIRCONF_API int wlan_airconfutil_get_airtime_log(const char *radio_name, wlan_airtime_log *record);
/* 0; -1 for no connection or a failed request; 1 when no role matches. */
AIRCONF_API int wlan_airconfutil_get_statistics(const char *pattern, radioctl_statistics *block);
/* 0 with the role's WLAN_CAP_* bits; -1 on any failure. */
AIRCONF_API int wlan_get_features(const char *pattern, uint32_t *flags);
/* 0 with the role's two stream counts; -1 on any failure. */
AIRCONF_API int wlan_get_streams(const char *pattern, int *first, int *second);
/* Starts a scan on the role's radio: 0; -38 for no connection or a failed
 * request; -1 when no role matches; 1 when memory is short. */
AIRCONF_API int wlan_set_scan(const char *pattern);
/* The same, 0 or 1. */
AIRCONF_API int wlan_airconfutil_scan(const char *pattern);
/* Station state changes: 0; -1 for no role or a failed request; -38 for no
 * connection; 1 when memory is short. */
AIRCONF_API int wlan_station_disconnect(const char *pattern, const uint8_t mac[6]);
AIRCONF_API int wlan_station_authorized(const char *pattern, const uint8_t mac[6], int authorized);

/* Kept for callers only: -1 (0 for the repeater mode) and nothing else happens. */
AIRCONF_API int wlan_acl_get_policy(const char *pattern, int *policy);
AIRCONF_API int wlan_acl_set_policy(const char *pattern, int policy);
AIRCONF_API int wlan_acl_add_mac(const char *pattern, const uint8_t mac[6]);
AIRCONF_API int wlan_acl_del_mac(const char *pattern, const uint8_t mac[6]);
AIRCONF_API int wlan_set_wps_mode(const char *pattern, int mode);
AIRCONF_API int wlan_repeater_set_mode(int mode);

AIRCONF_STATIC_ASSERT(sizeof(wlan_sta_entry) == 99, "station record size");
AIRCONF_STATIC_ASSERT(offsetof(wlan_sta_entry, state) == 6, "station state");
AIRCONF_STATIC_ASSERT(offsetof(wlan_sta_entry, active_rate) == 42, "station active rate");
AIRCONF_STATIC_ASSERT(offsetof(wlan_sta_entry, cipher) == 56, "station cipher");
AIRCONF_STATIC_ASSERT(offsetof(wlan_sta_entry, quality) == 59, "station quality");
AIRCONF_STATIC_ASSERT(offsetof(wlan_sta_entry, freq) == 64, "station frequency");
AIRCONF_STATIC_ASSERT(offsetof(wlan_sta_entry, flags) == 68, "station flags");
AIRCONF_STATIC_ASSERT(offsetof(wlan_sta_entry, capabilities) == 88, "station capabilities");
AIRCONF_STATIC_ASSERT(offsetof(wlan_sta_entry, station_type) == 92, "station type");
AIRCONF_STATIC_ASSERT(offsetof(wlan_sta_entry, channel_width) == 95, "station width");
AIRCONF_STATIC_ASSERT(offsetof(wlan_sta_entry, mu_mimo_position) == 98, "station MU-MIMO");
AIRCONF_STATIC_ASSERT(sizeof(wlan_sta_tbl) == 6336, "station table size");
AIRCONF_STATIC_ASSERT(sizeof(wlan_channel_entry) == 28, "channel entry size");
AIRCONF_STATIC_ASSERT(sizeof(wlan_channel_list) == 4, "channel list head");
AIRCONF_STATIC_ASSERT(sizeof(wlan_airtime_log) == 12, "airtime record head");
AIRCONF_STATIC_ASSERT(sizeof(wlan_airtime_pair) == 2, "airtime pair");

#ifdef __cplusplus
}
#endif

#endif
