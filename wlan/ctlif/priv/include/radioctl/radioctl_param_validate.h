/* Parameter validation: checks configuration values before the daemon takes
 * them.
 *
 * Every radioctl_param_validate_<name> returns 1 (valid) or 0 (invalid) and
 * writes into a caller-owned context which parameter failed, why, with which
 * status, and a trace text. A NULL context is allowed: a module-wide scratch
 * context is written instead. Checks against the product (allowed values,
 * read-only fields, usable frequencies) go through an operations table the
 * daemon installs; without one, defaults answer "not available".
 *
 * Trace protocol: each validator appends "<name>:param_id=<id>" (after ";"
 * when the message is not empty) and sets status -34. Success sets status and
 * param_fail to 0 and cuts the message back to what it was before the call.
 * Failure appends ",param_fail=N", ",param_depend=N", ",status=0x%08x" and
 * ";<detail>" as they apply. With RADIOCTL_PARAM_VALIDATE_FLAG_MSG_FROZEN set
 * only the begin texts are appended and nothing else changes. The message
 * holds at most RADIOCTL_PARAM_VALIDATE_MSG_SIZE - 1 characters.
 *
 * A radio id below 0 means "no radio" and a role operating mode of 0 "no
 * mode": the checks that need them are then left out. Single-threaded: the
 * installed table and the scratch context are module-wide without a lock. */
#ifndef RADIOCTL_PARAM_VALIDATE_H
#define RADIOCTL_PARAM_VALIDATE_H

#include <stdint.h>

#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_cfg.h>
#include <radioctl/radioctl_prod_cfg.h>
#include <radioctl/radioctl_str.h>
#include <radioctl/radioctl_tables.h>
#include <radioctl/radioctl_types.h>

RADIOCTL_BEGIN_DECLS

#define RADIOCTL_PARAM_VALIDATE_MSG_SIZE 256
#define RADIOCTL_PARAM_VALIDATE_NO_RADIO (-1)

/* Context flags. */
#define RADIOCTL_PARAM_VALIDATE_FLAG_SKIP_DEVICE 0x01u /* use no installed operation */
#define RADIOCTL_PARAM_VALIDATE_FLAG_PRIMARY_FREQ 0x02u /* frequencies: primary-channel test */
#define RADIOCTL_PARAM_VALIDATE_FLAG_MSG_FROZEN 0x04u /* set by the caller */

typedef struct radioctl_param_validate_context {
    int status; /* 0 after success, else a negative errno value or a status word */
    uint32_t param_fail; /* id of the failing parameter, 0 none */
    uint32_t param_depend; /* id of the parameter the failure depends on, 0 none */
    int role_id;
    int radio_id;
    char message[RADIOCTL_PARAM_VALIDATE_MSG_SIZE];
    uint8_t flags; /* RADIOCTL_PARAM_VALIDATE_FLAG_* */
} radioctl_param_validate_context;

/* The daemon's answers; user is the pointer given to radioctl_param_validate_init.
 * A slot left NULL answers as the default does. */
typedef struct radioctl_param_ops {
    const radioctl_cfg_value_def *(*value_def_get_by_param)(radioctl_param_id id, void *user);
    const radioctl_cfg_radio *(*radio_static_get_by_id)(int32_t radio_id, void *user);
    const radioctl_cfg_role *(*role_static_get_by_id)(int32_t role_id, void *user,
                                                      int32_t radio_id);
    /* Negative when the frequency (kHz) is not usable on the radio. The
     * validators pass NULL for both out places. */
    int (*get_channel_info)(uint32_t khz, int32_t radio_id, void *out_info, void *out_extra,
                            void *user);
} radioctl_param_ops;

/* Installs ops (NULL: the defaults): 0, or -16 while a table is installed
 * (the first one stays). */
RADIOCTL_API int radioctl_param_validate_init(const radioctl_param_ops *ops, void *user);
/* Back to the defaults; no effect when nothing is installed. */
RADIOCTL_API void radioctl_param_validate_deinit(void);
/* Zeroes status, ids and message and clears the frozen flag; the other flags
 * stay. Returns ctx. */
RADIOCTL_API radioctl_param_validate_context *
radioctl_param_validate_context_reset(radioctl_param_validate_context *ctx);

/* ---- Single values ------------------------------------------------------------------- */

RADIOCTL_API int radioctl_param_validate_access_network_type(radioctl_param_validate_context *c,
                                                             uint8_t v);
RADIOCTL_API int radioctl_param_validate_acs_control(radioctl_param_validate_context *c,
                                                     uint32_t v);
RADIOCTL_API int radioctl_param_validate_channel_width(radioctl_param_validate_context *c,
                                                       uint16_t width, uint32_t wlan_mode,
                                                       int32_t radio_id);
RADIOCTL_API int radioctl_param_validate_chip_type(radioctl_param_validate_context *c,
                                                   uint32_t type, uint32_t vendor);
RADIOCTL_API int radioctl_param_validate_country(radioctl_param_validate_context *c,
                                                 const char *country);
RADIOCTL_API int radioctl_param_validate_language(radioctl_param_validate_context *c,
                                                  const char *language);
RADIOCTL_API int radioctl_param_validate_hessid(radioctl_param_validate_context *c,
                                                const uint8_t *hessid);
RADIOCTL_API int
radioctl_param_validate_ipaddr_type_availability(radioctl_param_validate_context *c, uint8_t v);
RADIOCTL_API int radioctl_param_validate_station_caps(radioctl_param_validate_context *c,
                                                      uint32_t caps);
RADIOCTL_API int radioctl_param_validate_venue_group(radioctl_param_validate_context *c, uint8_t v);
RADIOCTL_API int radioctl_param_validate_venue_type(radioctl_param_validate_context *c, uint8_t v);
RADIOCTL_API int radioctl_param_validate_device_opmode(radioctl_param_validate_context *c,
                                                       uint8_t opmode);
RADIOCTL_API int radioctl_param_validate_event_log_control(radioctl_param_validate_context *c,
                                                           uint32_t v);
RADIOCTL_API int radioctl_param_validate_feature_flags(radioctl_param_validate_context *c,
                                                       uint64_t features);
/* ip: a version byte (4 or 6), then 16 address bytes of which IPv4 uses 4. */
RADIOCTL_API int radioctl_param_validate_ip_addr(radioctl_param_validate_context *c,
                                                 const uint8_t *ip);
RADIOCTL_API int radioctl_param_validate_iso3166_country(radioctl_param_validate_context *c,
                                                         int32_t num);
RADIOCTL_API int radioctl_param_validate_key_value(radioctl_param_validate_context *c,
                                                   const radioctl_key *key);
RADIOCTL_API int radioctl_param_validate_mac_address(radioctl_param_validate_context *c,
                                                     const uint8_t *mac);
RADIOCTL_API int radioctl_param_validate_mac_list(radioctl_param_validate_context *c,
                                                  const uint8_t (*macs)[RADIOCTL_MAC_ADDR_LEN],
                                                  uint32_t count);
RADIOCTL_API int radioctl_param_validate_kcl(radioctl_param_validate_context *c,
                                             const radioctl_mac_table *kcl);
RADIOCTL_API int radioctl_param_validate_mlo_mode(radioctl_param_validate_context *c,
                                                  uint32_t mode);
RADIOCTL_API int radioctl_param_validate_pmf_mode(radioctl_param_validate_context *c, uint8_t mode);
RADIOCTL_API int radioctl_param_validate_power_level(radioctl_param_validate_context *c,
                                                     uint8_t level);
RADIOCTL_API int radioctl_param_validate_radio_band(radioctl_param_validate_context *c,
                                                    uint8_t band);
RADIOCTL_API int radioctl_param_validate_radio_sub_band(radioctl_param_validate_context *c,
                                                        uint8_t sub_band);
/* secret: len characters (a RADIUS server's secret field). */
RADIOCTL_API int radioctl_param_validate_radius_secret(radioctl_param_validate_context *c,
                                                       const char *secret, uint16_t len);
RADIOCTL_API int radioctl_param_validate_security(radioctl_param_validate_context *c, uint8_t mode,
                                                  int32_t radio_id, uint8_t role_opmode);
RADIOCTL_API int radioctl_param_validate_ssid(radioctl_param_validate_context *c,
                                              const radioctl_ssid *ssid);
RADIOCTL_API int radioctl_param_validate_station_opmode(radioctl_param_validate_context *c,
                                                        uint8_t opmode);
RADIOCTL_API int radioctl_param_validate_vendor(radioctl_param_validate_context *c,
                                                uint32_t vendor);
RADIOCTL_API int radioctl_param_validate_wlan_mode(radioctl_param_validate_context *c,
                                                   uint32_t mode, int32_t radio_id);

/* Texts with a length byte: capacity 129, printable and terminated. */
#define RADIOCTL_PARAM_VALIDATE_STRING(name)                                                       \
    RADIOCTL_API int radioctl_param_validate_##name(radioctl_param_validate_context *c,            \
                                                    const radioctl_string *s);
RADIOCTL_PARAM_VALIDATE_STRING(cellular_network_list)
RADIOCTL_PARAM_VALIDATE_STRING(connection_capability)
RADIOCTL_PARAM_VALIDATE_STRING(domain_name_list)
RADIOCTL_PARAM_VALIDATE_STRING(home_realm)
RADIOCTL_PARAM_VALIDATE_STRING(nai_realm_list)
RADIOCTL_PARAM_VALIDATE_STRING(network_authentication_type)
RADIOCTL_PARAM_VALIDATE_STRING(operator_friendly_name)
RADIOCTL_PARAM_VALIDATE_STRING(roaming_consortium)
RADIOCTL_PARAM_VALIDATE_STRING(roaming_consortium_list)
RADIOCTL_PARAM_VALIDATE_STRING(string)
RADIOCTL_PARAM_VALIDATE_STRING(venue_name)
RADIOCTL_PARAM_VALIDATE_STRING(wan_metrics)
#undef RADIOCTL_PARAM_VALIDATE_STRING

/* ---- Records ------------------------------------------------------------------------------ */

RADIOCTL_API int
radioctl_param_validate_access_control(radioctl_param_validate_context *c,
                                       const radioctl_cfg_access_control_settings *s);
RADIOCTL_API int radioctl_param_validate_debug_settings(radioctl_param_validate_context *c,
                                                        const radioctl_cfg_debug_settings *s);
RADIOCTL_API int
radioctl_param_validate_auto_update_features(radioctl_param_validate_context *c,
                                             const radioctl_cfg_auto_update_feature *f);
RADIOCTL_API int
radioctl_param_validate_auto_update_role_opmode(radioctl_param_validate_context *c,
                                                const radioctl_cfg_auto_update_role_opmode *o);
RADIOCTL_API int radioctl_param_validate_auto_update_rule(radioctl_param_validate_context *c,
                                                          const radioctl_cfg_auto_update_rule *r);
RADIOCTL_API int radioctl_param_validate_mesh_settings(radioctl_param_validate_context *c,
                                                       const radioctl_cfg_meshd_settings *s);
RADIOCTL_API int radioctl_param_validate_repeating(radioctl_param_validate_context *c,
                                                   const radioctl_cfg_repeating *r);
RADIOCTL_API int radioctl_param_validate_time_control(radioctl_param_validate_context *c,
                                                      const radioctl_cfg_time_control *t);
RADIOCTL_API int radioctl_param_validate_wps(radioctl_param_validate_context *c,
                                             const radioctl_cfg_wlan_wps *w);
RADIOCTL_API int radioctl_param_validate_radius_server(radioctl_param_validate_context *c,
                                                       const radioctl_cfg_radius_server *s);
RADIOCTL_API int
radioctl_param_validate_role_access_control(radioctl_param_validate_context *c,
                                            const radioctl_cfg_role_access_control *a);
RADIOCTL_API int
radioctl_param_validate_role_time_control(radioctl_param_validate_context *c,
                                          const radioctl_cfg_role_ap_time_control *t);
RADIOCTL_API int radioctl_param_validate_uplink(radioctl_param_validate_context *c,
                                                const radioctl_cfg_role_config_sta_uplink *u,
                                                uint8_t configured);
RADIOCTL_API int radioctl_param_validate_hs20(radioctl_param_validate_context *c,
                                              const radioctl_cfg_wlan_hs20_extended *h);
RADIOCTL_API int radioctl_param_validate_role_config_ap(radioctl_param_validate_context *c,
                                                        const radioctl_cfg_role_config_ap *a);
RADIOCTL_API int radioctl_param_validate_role_config_guest(radioctl_param_validate_context *c,
                                                           const radioctl_cfg_role_config_guest *g);
RADIOCTL_API int radioctl_param_validate_role_config_hs(radioctl_param_validate_context *c,
                                                        const radioctl_cfg_role_config_hotspot *h);
RADIOCTL_API int
radioctl_param_validate_role_config_mld_ap(radioctl_param_validate_context *c,
                                           const radioctl_cfg_role_config_mld_ap *m);
RADIOCTL_API int
radioctl_param_validate_role_config_mld_sta(radioctl_param_validate_context *c,
                                            const radioctl_cfg_role_config_mld_sta *m);
RADIOCTL_API int radioctl_param_validate_role_config_sta(radioctl_param_validate_context *c,
                                                         const radioctl_cfg_role_config_sta *s);
RADIOCTL_API int radioctl_param_validate_cfg_wlan_security(radioctl_param_validate_context *c,
                                                           const radioctl_cfg_wlan_security *s,
                                                           int32_t radio_id, uint8_t role_opmode);
RADIOCTL_API int radioctl_param_validate_radio_static(radioctl_param_validate_context *c,
                                                      const radioctl_cfg_radio *r);
RADIOCTL_API int radioctl_param_validate_role_static(radioctl_param_validate_context *c,
                                                     const radioctl_cfg_role *r);

RADIOCTL_END_DECLS

#endif
