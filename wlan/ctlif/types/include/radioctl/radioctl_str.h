/* Text forms of the WLAN control interface's values and the parsers of a few.
 *
 * Fixed names are constant strings; formatted texts (numbers, addresses, the
 * text of a value an enumeration does not name) go into one process-wide
 * rotating buffer of 4096 characters guarded by a mutex. A returned text is
 * never freed by the caller and stays intact only until later texts of the
 * process have used up the rest of the buffer: use it at once, typically as an
 * argument of one log line. No function here allocates memory.
 *
 * These enumerations are the vocabulary of the whole interface. Role operating
 * modes and MAC filter types are in radioctl_cfg.h; bands, sub-bands, widths,
 * wlan modes, channel flags and status words in radioctl_types.h.
 *
 * Where the type name belongs to a scalar that values travel in (radioctl_event,
 * radioctl_role_state and radioctl_simulated_event_type in radioctl_rpc_records.h,
 * radioctl_param_id here), the enumeration of its values is tagged <name>_value:
 * in C++ a tag and a type of the same name would clash. */
#ifndef RADIOCTL_STR_H
#define RADIOCTL_STR_H

#include <stdint.h>

#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_types.h>

RADIOCTL_BEGIN_DECLS

/* Enumerations that reserve bounds name them INVALID_MIN and INVALID_MAX. */
enum radioctl_channel_change_reason {
    RADIOCTL_CHANNEL_CHANGE_REASON_INVALID_MIN = 0,
    RADIOCTL_CHANNEL_CHANGE_REASON_INTERFERENCE = 1,
    RADIOCTL_CHANNEL_CHANGE_REASON_RADAR = 2,
    RADIOCTL_CHANNEL_CHANGE_REASON_COEXISTENCE = 3,
    RADIOCTL_CHANNEL_CHANGE_REASON_INVALID_MAX = 5,
};

enum radioctl_connect_status {
    RADIOCTL_CONNECT_STATUS_FAIL_OVERLAP = -6,
    RADIOCTL_CONNECT_STATUS_FAIL_DFS_RUNNING = -5,
    RADIOCTL_CONNECT_STATUS_FAIL_NOT_ALLOWED = -4,
    RADIOCTL_CONNECT_STATUS_FAIL_TERMINATE = -3,
    RADIOCTL_CONNECT_STATUS_FAIL_TIMEOUT = -2,
    RADIOCTL_CONNECT_STATUS_FAIL_GENERAL = -1,
    RADIOCTL_CONNECT_STATUS_SUCCESS = 0,
    RADIOCTL_CONNECT_STATUS_WALKING = 1,
    RADIOCTL_CONNECT_STATUS_DPP_START = 2,
};

enum radioctl_device_class {
    RADIOCTL_DEVICE_CLASS_INVALID_MIN = 0,
    RADIOCTL_DEVICE_CLASS_ROUTER = 1,
    RADIOCTL_DEVICE_CLASS_REPEATER = 2,
    RADIOCTL_DEVICE_CLASS_POWERLINE = 3,
    RADIOCTL_DEVICE_CLASS_CLIENT = 4,
    RADIOCTL_DEVICE_CLASS_INVALID_MAX = 5,
};

enum radioctl_device_opmode {
    RADIOCTL_DEVICE_OPMODE_INVALID_MIN = 0,
    RADIOCTL_DEVICE_OPMODE_AP = 1,
    RADIOCTL_DEVICE_OPMODE_REPEATER = 2,
    RADIOCTL_DEVICE_OPMODE_ATA = 3,
    RADIOCTL_DEVICE_OPMODE_CLIENT = 5,
    RADIOCTL_DEVICE_OPMODE_INACTIVE = 6,
    RADIOCTL_DEVICE_OPMODE_INVALID_MAX = 7,
};

enum radioctl_event_value {
    RADIOCTL_EVENT_INVALID_MIN = 0,
    RADIOCTL_EVENT_SCAN_FINISHED = 1,
    RADIOCTL_EVENT_RADIOD_TERMINATED = 2,
    RADIOCTL_EVENT_LOG_EVENT = 3,
    RADIOCTL_EVENT_CLIENT_STATE_CHANGE = 4,
    RADIOCTL_EVENT_BSS_TRANSITION_RESPONSE = 5,
    RADIOCTL_EVENT_BEACON_REPORT_RESPONSE = 6,
    RADIOCTL_EVENT_RSSI_UPDATE = 7,
    RADIOCTL_EVENT_MEDIUM_LOAD_UPDATE = 8,
    RADIOCTL_EVENT_PROBE_REQUEST_EVENT = 9,
    RADIOCTL_EVENT_STA_ACTIVITY_UPDATE = 10,
    RADIOCTL_EVENT_GREEN_AP = 11,
    RADIOCTL_EVENT_RADAR_DETECTED = 12,
    RADIOCTL_EVENT_RADAR_WAIT = 13,
    RADIOCTL_EVENT_RADAR_PRECAC = 14,
    RADIOCTL_EVENT_CHANNEL_CHANGE = 15,
    RADIOCTL_EVENT_INTERFERENCE = 16,
    RADIOCTL_EVENT_COEXISTENCE_SWITCH = 17,
    RADIOCTL_EVENT_ROLE_STATE_CHANGE = 18,
    RADIOCTL_EVENT_BSS_TRANSITION_QUERY = 19,
    RADIOCTL_EVENT_CONNECT = 20,
};

enum radioctl_pmf_mode {
    RADIOCTL_PMF_MODE_INVALID_MIN = 0,
    RADIOCTL_PMF_MODE_DISABLED = 1,
    RADIOCTL_PMF_MODE_SUPPORTED = 2,
    RADIOCTL_PMF_MODE_MANDATORY = 3,
    RADIOCTL_PMF_MODE_INVALID_MAX = 4,
};

enum radioctl_radar_type {
    RADIOCTL_RADAR_TYPE_INVALID_MIN = 0,
    RADIOCTL_RADAR_TYPE_ETSI_UNKNOWN = 1,
    RADIOCTL_RADAR_TYPE_ETSI_1 = 2,
    RADIOCTL_RADAR_TYPE_ETSI_2 = 3,
    RADIOCTL_RADAR_TYPE_ETSI_3 = 4,
    RADIOCTL_RADAR_TYPE_ETSI_4 = 5,
    RADIOCTL_RADAR_TYPE_ETSI_5 = 6,
    RADIOCTL_RADAR_TYPE_ETSI_6 = 7,
    RADIOCTL_RADAR_TYPE_ETSI_MXL_NORMAL = 8,
    RADIOCTL_RADAR_TYPE_ETSI_MXL_HOPPING = 9,
    RADIOCTL_RADAR_TYPE_UNKNOWN = 10,
    RADIOCTL_RADAR_TYPE_INVALID_MAX = 11,
};

enum radioctl_role_state_value {
    RADIOCTL_ROLE_STATE_INVALID_MIN = 0,
    RADIOCTL_ROLE_STATE_UNCONFIGURED = 1,
    RADIOCTL_ROLE_STATE_CONFIGURING = 2,
    RADIOCTL_ROLE_STATE_INACTIVE = 3,
    RADIOCTL_ROLE_STATE_INITIATING = 4,
    RADIOCTL_ROLE_STATE_SCANNING = 5,
    RADIOCTL_ROLE_STATE_DFS_WAIT = 6,
    RADIOCTL_ROLE_STATE_ACS_ACTIVE = 7,
    RADIOCTL_ROLE_STATE_WAIT_FOR_UPLINK = 8,
    RADIOCTL_ROLE_STATE_UPLINK_ESTABLISHED = 9,
    RADIOCTL_ROLE_STATE_WPS_ACTIVE = 10,
    RADIOCTL_ROLE_STATE_ON_AIR = 11,
    RADIOCTL_ROLE_STATE_DEACTIVATED = 12,
    RADIOCTL_ROLE_STATE_CONFIGURED_FINAL = 13,
    RADIOCTL_ROLE_STATE_INVALID_MAX = 14,
};

enum radioctl_security {
    RADIOCTL_SECURITY_INVALID_MIN = 0,
    RADIOCTL_SECURITY_UNDEF = 1,
    RADIOCTL_SECURITY_NONE = 2,
    RADIOCTL_SECURITY_WPAPSK = 5,
    RADIOCTL_SECURITY_WPA2PSK = 6,
    RADIOCTL_SECURITY_WPA_MIXED = 7,
    RADIOCTL_SECURITY_WPAENT = 8,
    RADIOCTL_SECURITY_WPA2ENT = 9,
    RADIOCTL_SECURITY_WPA3PSK = 10,
    RADIOCTL_SECURITY_WPA2_WPA3 = 11,
    RADIOCTL_SECURITY_OWE = 12,
    RADIOCTL_SECURITY_OWE_TRANS = 13,
    RADIOCTL_SECURITY_INVALID_MAX = 14,
};

enum radioctl_special_handling_trigger {
    RADIOCTL_SPECIAL_HANDLING_TRIGGER_INVALID_MIN = 0,
    RADIOCTL_SPECIAL_HANDLING_TRIGGER_CHANGE_CFG = 1,
    RADIOCTL_SPECIAL_HANDLING_TRIGGER_CHANGE_COUNTRY = 2,
    RADIOCTL_SPECIAL_HANDLING_TRIGGER_CHANGE_LANGUAGE = 3,
    RADIOCTL_SPECIAL_HANDLING_TRIGGER_CHANGE_FW = 4,
    RADIOCTL_SPECIAL_HANDLING_TRIGGER_INVALID_MAX = 5,
};

enum radioctl_sta_state {
    RADIOCTL_STA_STATE_INVALID_MIN = 0,
    RADIOCTL_STA_STATE_DISCONNECTED = 1,
    RADIOCTL_STA_STATE_AUTHENTICATED = 2,
    RADIOCTL_STA_STATE_ASSOCIATED = 3,
    RADIOCTL_STA_STATE_CONNECTED = 4,
    RADIOCTL_STA_STATE_UNKNOWN = 5,
    RADIOCTL_STA_STATE_INVALID_MAX = 6,
};

enum radioctl_station_type {
    RADIOCTL_STATION_TYPE_INVALID_MIN = 0,
    RADIOCTL_STATION_TYPE_AP = 1,
    RADIOCTL_STATION_TYPE_WDS = 2,
    RADIOCTL_STATION_TYPE_CLIENT = 3,
    RADIOCTL_STATION_TYPE_ADHOC = 4,
    RADIOCTL_STATION_TYPE_UNKNOWN = 5,
    RADIOCTL_STATION_TYPE_VEK_STA = 6,
    RADIOCTL_STATION_TYPE_VEK_AP = 7,
    RADIOCTL_STATION_TYPE_VEK_AP_STALINK = 8,
    RADIOCTL_STATION_TYPE_INVALID_MAX = 9,
};

enum radioctl_connect_method {
    RADIOCTL_CONNECT_METHOD_INVALID_MIN = 0,
    RADIOCTL_CONNECT_METHOD_PBC = 1,
    RADIOCTL_CONNECT_METHOD_INVALID_MAX = 2,
};

enum radioctl_enabled {
    RADIOCTL_ENABLED_INVALID_MIN = -1,
    RADIOCTL_ENABLED_OFF = 0,
    RADIOCTL_ENABLED_ON = 1,
    RADIOCTL_ENABLED_INVALID_MAX = 2,
};

enum radioctl_simulated_event_type_value {
    RADIOCTL_SIMULATED_EVENT_TYPE_INVALID_MIN = 0,
    RADIOCTL_SIMULATED_EVENT_TYPE_RADAR = 1,
    RADIOCTL_SIMULATED_EVENT_TYPE_INTERFERENCE = 2,
    RADIOCTL_SIMULATED_EVENT_TYPE_INVALID_MAX = 3,
};

enum radioctl_connect_session_id {
    RADIOCTL_CONNECT_SESSION_ID_INVALID = 0,
    RADIOCTL_CONNECT_SESSION_ID_ALL = -1,
    RADIOCTL_CONNECT_SESSION_ID_UNDEF = -2,
    RADIOCTL_CONNECT_SESSION_ID_LAST = -3,
};

/* Parameter ids: the keys of parameter lists and of the RPC parameter union. */
typedef int32_t radioctl_param_id;
enum radioctl_param_id_value {
    RADIOCTL_PARAM_ID_INVALID_MIN = 0,
    RADIOCTL_PARAM_ID_GROUP = 1,
    RADIOCTL_PARAM_ID_CTL_LOGLVL = 2,
    RADIOCTL_PARAM_ID_ROLE_LIST = 3,
    RADIOCTL_PARAM_ID_ROLE_CONFIG = 4,
    RADIOCTL_PARAM_ID_ENABLED = 5,
    RADIOCTL_PARAM_ID_CONFIGURED = 6,
    RADIOCTL_PARAM_ID_FORCE_OFF = 7,
    RADIOCTL_PARAM_ID_WLAN_MODE = 8,
    RADIOCTL_PARAM_ID_CHANNEL_WIDTH = 9,
    RADIOCTL_PARAM_ID_CHANNEL = 10,
    RADIOCTL_PARAM_ID_CHANNEL_EX = 11,
    RADIOCTL_PARAM_ID_AUTO_SETTINGS = 12,
    RADIOCTL_PARAM_ID_AUTOCHANNEL_PLUS = 13,
    RADIOCTL_PARAM_ID_STATION_TYPE = 14,
    RADIOCTL_PARAM_ID_ROLE_OPMODE = 15,
    RADIOCTL_PARAM_ID_POWER_LEVEL = 16,
    RADIOCTL_PARAM_ID_KEY_VAL = 17,
    RADIOCTL_PARAM_ID_SSID = 19,
    RADIOCTL_PARAM_ID_MAC_LIST = 20,
    RADIOCTL_PARAM_ID_SECURITY = 21,
    RADIOCTL_PARAM_ID_OWE_TRANSITION_ACTIVE = 22,
    RADIOCTL_PARAM_ID_OWE_TRANSITION_BSSID = 23,
    RADIOCTL_PARAM_ID_OWE_TRANSITION_SSID = 24,
    RADIOCTL_PARAM_ID_OWE_TRANSITION_ROLE = 25,
    RADIOCTL_PARAM_ID_WPS_VERSION = 26,
    RADIOCTL_PARAM_ID_WPS_ENABLE = 27,
    RADIOCTL_PARAM_ID_WPS_MODE = 28,
    RADIOCTL_PARAM_ID_WPS_DEVICENAME = 29,
    RADIOCTL_PARAM_ID_WPS_DEVICE_PASSWORD = 30,
    RADIOCTL_PARAM_ID_WPS_UUID = 31,
    RADIOCTL_PARAM_ID_WPS_CF_METHODS_SUP = 32,
    RADIOCTL_PARAM_ID_WPS_CF_METHODS_EN = 33,
    RADIOCTL_PARAM_ID_WPS_SETUP_LOCKED_STATE = 34,
    RADIOCTL_PARAM_ID_WPS_SETUP_LOCK = 35,
    RADIOCTL_PARAM_ID_WPS_CFG_STATE = 36,
    RADIOCTL_PARAM_ID_WPS_LAST_CFG_ERROR = 37,
    RADIOCTL_PARAM_ID_RSSI = 38,
    RADIOCTL_PARAM_ID_TIME_AGE = 39,
    RADIOCTL_PARAM_ID_TIME_BLOCKED = 40,
    RADIOCTL_PARAM_ID_RADIOBAND = 41,
    RADIOCTL_PARAM_ID_CAPABILITIES = 42,
    RADIOCTL_PARAM_ID_FREQUENCY = 43,
    RADIOCTL_PARAM_ID_QUALITY = 44,
    RADIOCTL_PARAM_ID_NOISE = 45,
    RADIOCTL_PARAM_ID_WDS_MASTER_MAC = 47,
    RADIOCTL_PARAM_ID_FEATURES = 48,
    RADIOCTL_PARAM_ID_TIMEOUT_ACTIVE = 49,
    RADIOCTL_PARAM_ID_TIMEOUT_MINUTES = 50,
    RADIOCTL_PARAM_ID_BRIDGE_MODE = 51,
    RADIOCTL_PARAM_ID_NETWORK_TYPE = 53,
    RADIOCTL_PARAM_ID_MAX_CLIENTS = 54,
    RADIOCTL_PARAM_ID_MIN_CLIENT_RSSI = 55,
    RADIOCTL_PARAM_ID_MAX_CLIENT_LOGIN_TIME = 56,
    RADIOCTL_PARAM_ID_MAX_CLIENT_IDLE_TIME = 57,
    RADIOCTL_PARAM_ID_MAX_CLIENT_TRAFFIC = 58,
    RADIOCTL_PARAM_ID_OPERATOR_FRIENDLY_NAME = 60,
    RADIOCTL_PARAM_ID_HOME_REALM = 61,
    RADIOCTL_PARAM_ID_HESSID = 62,
    RADIOCTL_PARAM_ID_ROAMING_CONSORTIUM = 63,
    RADIOCTL_PARAM_ID_VENUE_NAME = 64,
    RADIOCTL_PARAM_ID_VENUE_TYPE = 65,
    RADIOCTL_PARAM_ID_VENUE_GROUP = 66,
    RADIOCTL_PARAM_ID_ACCESS_NETWORK_TYPE = 67,
    RADIOCTL_PARAM_ID_INTERNET_ACCESS = 68,
    RADIOCTL_PARAM_ID_ASRA = 69,
    RADIOCTL_PARAM_ID_ESR = 70,
    RADIOCTL_PARAM_ID_UESA = 71,
    RADIOCTL_PARAM_ID_ROAMING_CONSORTIUM_LIST = 72,
    RADIOCTL_PARAM_ID_NAI_REALM_LIST = 73,
    RADIOCTL_PARAM_ID_CELLULAR_NETWORK_LIST = 74,
    RADIOCTL_PARAM_ID_DOMAIN_NAME_LIST = 75,
    RADIOCTL_PARAM_ID_NETWORK_AUTHENTICATION_TYPE = 76,
    RADIOCTL_PARAM_ID_IPADDR_TYPE_AVAILIBILITY = 77,
    RADIOCTL_PARAM_ID_CONNECTION_CAPABILITY = 78,
    RADIOCTL_PARAM_ID_WAN_METRICS = 79,
    RADIOCTL_PARAM_ID_DGAF = 80,
    RADIOCTL_PARAM_ID_AUTH_SERVER = 81,
    RADIOCTL_PARAM_ID_ACCT_SERVER = 82,
    RADIOCTL_PARAM_ID_ACCESS_CONTROL_MAX_CLIENTS = 83,
    RADIOCTL_PARAM_ID_AUTOCHANNEL_PLUS_11A = 84,
    RADIOCTL_PARAM_ID_MIMO_STREAMS = 86,
    RADIOCTL_PARAM_ID_AVG_TX_RATE = 87,
    RADIOCTL_PARAM_ID_AVG_RX_RATE = 88,
    RADIOCTL_PARAM_ID_MAX_TX_RATE = 89,
    RADIOCTL_PARAM_ID_MAX_RX_RATE = 90,
    RADIOCTL_PARAM_ID_CONNECTED = 91,
    RADIOCTL_PARAM_ID_AUTO_UPDATE = 92,
    RADIOCTL_PARAM_ID_PMF_MODE = 93,
    RADIOCTL_PARAM_ID_MEDIUM_CHANNEL_LOAD = 94,
    RADIOCTL_PARAM_ID_RADIO_SUB_BAND = 95,
    RADIOCTL_PARAM_ID_HW_ID = 96,
    RADIOCTL_PARAM_ID_SSID_SET = 97,
    RADIOCTL_PARAM_ID_IP_ADDR = 98,
    RADIOCTL_PARAM_ID_PORT = 99,
    RADIOCTL_PARAM_ID_ACCESS_CONTROL = 100,
    RADIOCTL_PARAM_ID_ACCESS_CONTROL_ROLE = 101,
    RADIOCTL_PARAM_ID_TIME_CONTROL = 102,
    RADIOCTL_PARAM_ID_COUNTRY_CODE = 103,
    RADIOCTL_PARAM_ID_VENDOR_ID = 104,
    RADIOCTL_PARAM_ID_ACS_CONTROL = 105,
    RADIOCTL_PARAM_ID_CHIP_TYPE = 106,
    RADIOCTL_PARAM_ID_CFG_SECURITY = 107,
    RADIOCTL_PARAM_ID_GUEST_MODE = 109,
    RADIOCTL_PARAM_ID_IDENTIFIER = 110,
    RADIOCTL_PARAM_ID_ROLE_STATIC = 111,
    RADIOCTL_PARAM_ID_RADIO_STATIC = 112,
    RADIOCTL_PARAM_ID_RADIUS_SECRET = 113,
    RADIOCTL_PARAM_ID_RADIUS_SERVER = 114,
    RADIOCTL_PARAM_ID_STRING = 115,
    RADIOCTL_PARAM_ID_UPLINK = 116,
    RADIOCTL_PARAM_ID_LANGUAGE = 117,
    RADIOCTL_PARAM_ID_COUNTRY = 118,
    RADIOCTL_PARAM_ID_DBG_SETTINGS = 119,
    RADIOCTL_PARAM_ID_DEVICE_OPMODE = 120,
    RADIOCTL_PARAM_ID_LOG_CONTROL = 121,
    RADIOCTL_PARAM_ID_KCL = 122,
    RADIOCTL_PARAM_ID_MESH_SETTINGS = 123,
    RADIOCTL_PARAM_ID_REPEATING = 124,
    RADIOCTL_PARAM_ID_MAC = 125,
    RADIOCTL_PARAM_ID_DESCR = 126,
    RADIOCTL_PARAM_ID_MAC_ADDR_INDEX = 127,
    RADIOCTL_PARAM_ID_IF_NAME = 128,
    RADIOCTL_PARAM_ID_CHANNEL_INFO = 129,
    RADIOCTL_PARAM_ID_PUNCTURE_MAP = 132,
    RADIOCTL_PARAM_ID_MLO_LINK_ID = 133,
    RADIOCTL_PARAM_ID_MLO_MODES_SUPPORTED = 134,
    RADIOCTL_PARAM_ID_HAL_ID_END = 135,
    RADIOCTL_PARAM_ID_INVALID_MAX = 136,
    RADIOCTL_PARAM_ID_IGNORE = 137,
};

/* Capability flags of scan results and stations. */
#define RADIOCTL_CAPABILITY_WPA_PSK 0x1u
#define RADIOCTL_CAPABILITY_WPA_ENT 0x2u
#define RADIOCTL_CAPABILITY_WPA2_PSK 0x4u
#define RADIOCTL_CAPABILITY_WPA2_ENT 0x8u
#define RADIOCTL_CAPABILITY_WPA3_PSK 0x800000u
#define RADIOCTL_CAPABILITY_OWE 0x1000000u
#define RADIOCTL_CAPABILITY_OWE_TRANS 0x2000000u
#define RADIOCTL_CAPABILITY_PMF 0x1000u
#define RADIOCTL_CAPABILITY_PRIVACY 0x80u
#define RADIOCTL_CAPABILITY_WPS 0x10u
#define RADIOCTL_CAPABILITY_2GHZ 0x20000u
#define RADIOCTL_CAPABILITY_5GHZ 0x40000u
#define RADIOCTL_CAPABILITY_6GHZ 0x8000000u
#define RADIOCTL_CAPABILITY_WME 0x20u
#define RADIOCTL_CAPABILITY_STBC 0x100u
#define RADIOCTL_CAPABILITY_LDPC 0x200u
#define RADIOCTL_CAPABILITY_WME_PS 0x400u
#define RADIOCTL_CAPABILITY_TXBF 0x800u
#define RADIOCTL_CAPABILITY_AMSDU 0x2000u
#define RADIOCTL_CAPABILITY_AMPDU 0x4000u
#define RADIOCTL_CAPABILITY_UAPSD 0x8000u
#define RADIOCTL_CAPABILITY_MUMIMO 0x10000u
#define RADIOCTL_CAPABILITY_11N_2G_256QAM 0x400000u
#define RADIOCTL_CAPABILITY_11AC_1024QAM 0x4000000u
#define RADIOCTL_CAPABILITY_RRM 0x80000u
#define RADIOCTL_CAPABILITY_FBT 0x100000u
#define RADIOCTL_CAPABILITY_BTM 0x200000u
#define RADIOCTL_CAPABILITY_MLO 0x10000000u
#define RADIOCTL_CAPABILITY_QCA 0x40u
#define RADIOCTL_CAPABILITY_MINI 0x20000000u
#define RADIOCTL_CAPABILITY_VEK 0x80000000u
#define RADIOCTL_CAPABILITY_VEKWDS 0x40000000u

/* Levels of the event log control. */
#define RADIOCTL_EVENT_LOG_INFO 0x1u
#define RADIOCTL_EVENT_LOG_WARNING 0x2u
#define RADIOCTL_EVENT_LOG_ERROR 0x4u

/* Feature flags (u64 sets; only the low 32 bits are named). */
#define RADIOCTL_FEATURE_HIDDEN_SSID 0x1u
#define RADIOCTL_FEATURE_GREENMODE_ENABLED 0x2u
#define RADIOCTL_FEATURE_USER_ISOLATION 0x4u
#define RADIOCTL_FEATURE_AUTO_CHANNEL 0x8u
#define RADIOCTL_FEATURE_AUTO_CHANNEL_PLUS 0x10u
#define RADIOCTL_FEATURE_IPTV_OPTIMIZE 0x20u
#define RADIOCTL_FEATURE_TX_AUTOPOWER 0x40u
#define RADIOCTL_FEATURE_WDS 0x80u
#define RADIOCTL_FEATURE_BG_SCAN 0x100u
#define RADIOCTL_FEATURE_STICK_AND_SURF 0x200u
#define RADIOCTL_FEATURE_COEXISTENCE 0x400u
#define RADIOCTL_FEATURE_HOTSPOT2 0x800u
#define RADIOCTL_FEATURE_ACCESS_CONTROL 0x1000u
#define RADIOCTL_FEATURE_ROLE_CONFIGURATION 0x2000u
#define RADIOCTL_FEATURE_CLIENT_STEERING 0x4000u
#define RADIOCTL_FEATURE_TIME_CONTROL 0x8000u
#define RADIOCTL_FEATURE_AIR_TIME_SUPPORT 0x10000u
#define RADIOCTL_FEATURE_DEVICE_CLASS 0x20000u

/* Multi-link operation modes. */
#define RADIOCTL_MLO_MODE_AUTO 0x1u
#define RADIOCTL_MLO_MODE_MLSR 0x2u
#define RADIOCTL_MLO_MODE_EMLSR_STR 0x4u
#define RADIOCTL_MLO_MODE_EMLSR_NSTR 0x8u
#define RADIOCTL_MLO_MODE_MLMR_STR 0x10u
#define RADIOCTL_MLO_MODE_MLMR_NSTR 0x20u
#define RADIOCTL_MLO_MODE_EMLMR_STR 0x40u
#define RADIOCTL_MLO_MODE_EMLMR_NSTR 0x80u

/* ---- Value to text ---------------------------------------------------------
 * A value an enumeration does not name gives "<invalid value: 0x%08x>". */
RADIOCTL_API const char *radioctl_str_channel_change_reason(int32_t value);
RADIOCTL_API const char *radioctl_str_channel_width(int32_t value);
RADIOCTL_API const char *radioctl_str_connect_method(int32_t value);
RADIOCTL_API const char *radioctl_str_connect_status(int32_t value);
RADIOCTL_API const char *radioctl_str_device_class(int32_t value);
RADIOCTL_API const char *radioctl_str_device_opmode(int32_t value);
RADIOCTL_API const char *radioctl_str_enabled(int32_t value);
RADIOCTL_API const char *radioctl_str_event(int32_t value);
RADIOCTL_API const char *radioctl_str_mac_access_type(int32_t value);
RADIOCTL_API const char *radioctl_str_pmf_mode(int32_t value);
RADIOCTL_API const char *radioctl_str_radar_type(int32_t value);
RADIOCTL_API const char *radioctl_str_radio_band(int32_t value);
RADIOCTL_API const char *radioctl_str_radio_sub_band(int32_t value);
RADIOCTL_API const char *radioctl_str_role_opmode(int32_t value);
RADIOCTL_API const char *radioctl_str_role_state(int32_t value);
RADIOCTL_API const char *radioctl_str_security(int32_t value);
RADIOCTL_API const char *radioctl_str_simulated_event_type(int32_t value);
RADIOCTL_API const char *radioctl_str_special_handling_trigger(int32_t value);
RADIOCTL_API const char *radioctl_str_sta_state(int32_t value);
RADIOCTL_API const char *radioctl_str_station_type(int32_t value);
RADIOCTL_API const char *radioctl_str_param_id(radioctl_param_id value);
/* radioctl_str_status is declared in radioctl_types.h. */

/* Flag sets: "[ " then "NAME " for every set flag in a fixed order, then "]";
 * no flag set gives "[ ]". Bits without a name are left out. */
RADIOCTL_API const char *radioctl_str_capabilities(uint32_t flags);
RADIOCTL_API const char *radioctl_str_channel_capabilities(uint32_t flags);
RADIOCTL_API const char *radioctl_str_channel_state(uint32_t flags);
RADIOCTL_API const char *radioctl_str_channel_user_flags(uint32_t flags);
RADIOCTL_API const char *radioctl_str_event_log_control(uint32_t flags);
/* Only the low 32 bits of a feature set have names. */
RADIOCTL_API const char *radioctl_str_features(uint64_t flags);
RADIOCTL_API const char *radioctl_str_mlo_mode(uint32_t flags);
RADIOCTL_API const char *radioctl_str_wlan_mode(uint32_t flags);

/* ---- Formatted values -------------------------------------------------------- */

/* "AA:BB:CC:DD:EE:FF"; an absent address gives "". */
RADIOCTL_API const char *radioctl_str_mac(const uint8_t *mac);
/* 8-4-4-4-12 upper-case hex; an absent UUID gives "". */
RADIOCTL_API const char *radioctl_str_uuid(const uint8_t *uuid);
/* "primary/centre/width/map/lowest-highest", frequencies in MHz, the width as
 * 20, 40, 80, 160, 320 or INV, the channel numbers 0-0 for an invalid channel;
 * an absent argument gives "". */
RADIOCTL_API const char *radioctl_str_channel_info(const radioctl_channel_info *ci);
/* "<MHz> MHz (<channel>)". */
RADIOCTL_API const char *radioctl_str_wifi_freq(uint32_t khz);
/* Local wall-clock time of the monotonic time t, "hh:mm:ss/[s.mmm]", all three
 * arguments in ms (t and mono_now monotonic, real_now wall clock). "" when t is
 * negative, INT64_MAX or after mono_now, or real_now is before mono_now. */
RADIOCTL_API const char *radioctl_str_timestamp(int64_t t, int64_t mono_now, int64_t real_now);
/* radioctl_str_timestamp against the clocks as they are now. */
RADIOCTL_API const char *radioctl_uptime_to_timestamp(int64_t t);

/* ---- Parsers -------------------------------------------------------------------
 * 1 on success, 0 on failure; the output is written only on success. Names match
 * ignoring case; numbers are plain decimal digits (no sign), checked against
 * the range before they are stored, so a number too large for the output fails. */
RADIOCTL_API int radioctl_connect_method_from_str(const char *str, int32_t *out);
/* Negative ids (ALL, UNDEF, LAST) only by name; any number 0..INT32_MAX. */
RADIOCTL_API int radioctl_connect_session_id_from_str(const char *str, int32_t *out);
RADIOCTL_API int radioctl_role_opmode_from_str(const char *str, uint8_t *out);
RADIOCTL_API int radioctl_simulated_event_type_from_str(const char *str, uint8_t *out);
/* Stores 1 for every accepted value other than 0. */
RADIOCTL_API int radioctl_enabled_from_str(const char *str, uint8_t *out);
/* Decimal digits only, 0..INT32_MAX; the empty text gives 0. */
RADIOCTL_API int radioctl_frequency_from_str(const char *str, int32_t *out);
/* Six groups of one or two hex digits separated by ':' or '-', or twelve hex
 * digits; nothing may follow. */
RADIOCTL_API int radioctl_mac_from_str(const char *str, uint8_t out[RADIOCTL_MAC_ADDR_LEN]);
/* 8-4-4-4-12 hex digits; nothing may follow. */
RADIOCTL_API int radioctl_uuid_from_str(const char *str, uint8_t out[RADIOCTL_UUID_LEN]);

RADIOCTL_END_DECLS

#endif
