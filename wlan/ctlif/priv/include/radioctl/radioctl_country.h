/* Country handling: the fixed country table with its conversions between
 * telephone calling codes, ISO 3166 alpha-2 codes and ISO 3166 numeric codes;
 * statistics of the country codes neighbouring access points announce, with
 * the dominating one; the active country; the support-data section
 * "WLAN_AUTOCOUNTRY"; and the walk over 802.11 information elements that
 * finds the Country element. Single-threaded: the module state has no lock. */
#ifndef RADIOCTL_COUNTRY_H
#define RADIOCTL_COUNTRY_H

#include <stdint.h>

#include <radiodcommon/dbg_support_data.h>
#include <radioctl/radioctl_api.h>

RADIOCTL_BEGIN_DECLS

/* The placeholder row "XA": the answer whenever no country is known. */
#define RADIOCTL_COUNTRY_DEFAULT_ISO3166_NUM 900

#define RADIOCTL_IE_ID_COUNTRY 7

/* ---- Table lookups (no initialisation needed) ---------------------------------- */

/* Alpha-2 codes match on their first two characters, in any case. */
RADIOCTL_API int radioctl_is_iso3166_alpha2_known(const char *alpha2);
RADIOCTL_API int radioctl_is_iso3166_alpha2_etsi(const char *alpha2);
/* The row's numeric, else a warning and the default. */
RADIOCTL_API int radioctl_get_iso3166_num_from_alpha2(const char *alpha2);
/* The row's alpha-2 text, or NULL. */
RADIOCTL_API const char *radioctl_get_iso3166_alpha_from_num(int num);
/* The first row whose calling code equals the text in its first four
 * characters (a shorter code must equal the whole text), else a warning and
 * the default. */
RADIOCTL_API int radioctl_telephone_code_to_iso3166_num(const char *code);

/* ---- Module --------------------------------------------------------------------------- */

/* Sets up the statistics and registers the support-data section; 0. A second
 * call changes nothing. */
RADIOCTL_API int radioctl_country_init(void);
/* Unregisters the section and forgets statistics, active country and flag. */
RADIOCTL_API void radioctl_country_deinit(void);

/* The functions below do nothing (getters give 0) before radioctl_country_init. */

/* Forgets the statistics: 0, or -22 when not initialised. */
RADIOCTL_API int radioctl_init_cc_hist_data(void);
/* Counts one sighting of the two characters at cc; info is stored with the
 * first sighting of a code. */
RADIOCTL_API void radioctl_add_cc_hist_data(const char *cc, uint8_t info);
/* The numeric of the known code seen most often when it has a share of at
 * least 50.5 percent of the known sightings; otherwise the default. */
RADIOCTL_API int radioctl_get_dominating_cc(void);

RADIOCTL_API void radioctl_country_set_active_by_tel_code(const char *code);
/* A numeric without a row sets the default. */
RADIOCTL_API void radioctl_country_set_active_by_iso3166_num(int num);
RADIOCTL_API int radioctl_country_get_active_iso3166_num(void);
RADIOCTL_API void radioctl_country_set_auto_detected(int detected);
RADIOCTL_API int radioctl_country_get_auto_detected(void);

/* The support-data section's print function. */
RADIOCTL_API void radioctl_country_callback(dbg_support_data_writer writer, void *arg);

/* ---- Information elements --------------------------------------------------------- */

/* The data of the first element with that id that lies wholly inside the
 * buffer; NULL when none does or an element runs past the end before it. */
RADIOCTL_API const uint8_t *radioctl_get_ie_element(const uint8_t *buf, uint16_t len, uint8_t id);
/* From the Country element: the two country characters and the environment
 * byte. 0, or -1 when there is no complete Country element (fewer than three
 * data bytes count as none). */
RADIOCTL_API int radioctl_get_cc_from_ie(const uint8_t *buf, uint16_t len, char cc[2],
                                         uint8_t *environment);

RADIOCTL_END_DECLS

#endif
