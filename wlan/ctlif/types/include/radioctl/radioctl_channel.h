/* Channel arithmetic of the WLAN control interface: frequency and channel
 * number in the 2.4, 5, 6 and 60 GHz bands, the channel blocks of each width,
 * puncturing, building and checking channel information, and finding the
 * widest channel around a primary that a channel list shows free of given
 * states. Frequencies and bandwidths are kHz. Pure apart from logging; any
 * thread may call them. */
#ifndef RADIOCTL_CHANNEL_H
#define RADIOCTL_CHANNEL_H

#include <stdint.h>

#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_tables.h>
#include <radioctl/radioctl_types.h>

RADIOCTL_BEGIN_DECLS

/* ---- Frequencies and channels ------------------------------------------------ */

/* 1 for a primary 20 MHz channel: 2.4 GHz channels 1..14, the 28 5 GHz
 * channels 36..177, 6 GHz channels 1, 5, .. 233. */
RADIOCTL_API int radioctl_frequency_is_primary(uint32_t khz);
/* Channel number of a frequency, 0 for none (60 GHz channels 1..4 included). */
RADIOCTL_API uint32_t radioctl_frequency_to_channel(uint32_t khz);
RADIOCTL_API radioctl_radio_band radioctl_frequency_to_radio_band(uint32_t khz);
RADIOCTL_API radioctl_radio_sub_band radioctl_frequency_to_radio_sub_band(uint32_t khz);
/* 2.4 GHz for channels 1..14, 5 GHz for 36..177, else none (6 GHz channel
 * numbers overlap the others and are never guessed). */
RADIOCTL_API radioctl_radio_band radioctl_channel_to_radio_band(uint32_t channel);
/* Centre frequency of a channel number in a band; 0 for any other band. */
RADIOCTL_API uint32_t radioctl_frequency_from_channel_and_band(uint32_t channel,
                                                               radioctl_radio_band band);
RADIOCTL_API uint32_t radioctl_radio_band_and_channel_to_frequency(radioctl_radio_band band,
                                                                   uint32_t channel);

/* ---- Widths ----------------------------------------------------------------------- */

/* Bandwidth of a width value (80+80 counts as one 80 MHz segment), 0 for others. */
RADIOCTL_API uint32_t radioctl_channel_width_to_frequency(radioctl_channel_width width);
/* Width value of a bandwidth (never 80+80), 0 for others. */
RADIOCTL_API radioctl_channel_width radioctl_frequency_to_channel_width(uint32_t bandwidth);
/* Next wider / narrower width: 20 - 40 - 80 - 160 - 320; 0 past the ends and for 80+80. */
RADIOCTL_API radioctl_channel_width radioctl_channel_width_higher(radioctl_channel_width width);
RADIOCTL_API radioctl_channel_width radioctl_channel_width_lower(radioctl_channel_width width);
/* Widest width that channel capability flags allow (HT8080 not considered), 0 for none. */
RADIOCTL_API radioctl_channel_width radioctl_channel_capabilities_to_channel_width(uint32_t caps);
/* 1 when caps and the width bits share one of HT20 .. HT320. */
RADIOCTL_API int radioctl_channel_capabilities_match_width(uint32_t caps, uint32_t widths);

/* ---- Channel information ------------------------------------------------------------ */

/* 1 when map is an allowed puncture pattern: for ci's width (80, 160, 320; any
 * width's list for width 0 or without ci) and, with ci, leaving its primary
 * sub-channel unpunctured. 0 is always allowed, 0xffff never. */
RADIOCTL_API int radioctl_puncture_map_is_valid(uint16_t map, const radioctl_channel_info *ci);
/* Builds the channel of that primary and width; ext_high picks the block above
 * the primary where two are possible (2.4 GHz 40 MHz, 6 GHz 320 MHz). 1 on
 * success; 0 with out set to {0, 0, 0, 0xffff} on failure. */
RADIOCTL_API int radioctl_create_channel_info(uint32_t primary, radioctl_channel_width width,
                                              int ext_high, uint16_t puncture_map,
                                              radioctl_channel_info *out);
/* As radioctl_create_channel_info, 0 on success; a 2.4 GHz 40 MHz channel that
 * only fits on the other side is built there and gives 1; failure is logged
 * and gives RADIOCTL_STATUS_FAIL_GENERAL. */
RADIOCTL_API radioctl_status_t radioctl_create_channel_info_auto(uint32_t primary,
                                                                 radioctl_channel_width width,
                                                                 int ext_high,
                                                                 uint16_t puncture_map,
                                                                 radioctl_channel_info *out);
/* 1 when rebuilding ci from its primary, width, side and map gives ci again. */
RADIOCTL_API int radioctl_channel_info_is_valid(const radioctl_channel_info *ci);
/* Lowest and highest channel number that ci covers (2.4 GHz capped at 13);
 * both 0 for an invalid ci. Returns the validity; writes nothing and gives 0
 * when an argument is absent. */
RADIOCTL_API int
radioctl_channel_info_to_lowest_and_highest_channel(const radioctl_channel_info *ci,
                                                    uint32_t *lowest, uint32_t *highest);

/* ---- Channel lists -------------------------------------------------------------------- */

typedef void (*radioctl_channel_check_func)(const radioctl_channel_entry *entry, void *user);
typedef int (*radioctl_print_func)(const char *format, ...);

/* Calls check for every entry inside ci whose capabilities allow ci's width, in
 * list order. 0, or -22 for an absent or invalid argument. */
RADIOCTL_API int radioctl_channel_info_check_range(const radioctl_channel_list *list,
                                                   const radioctl_channel_info *ci,
                                                   radioctl_channel_check_func check, void *user);
/* *clear = 1 when no entry inside ci has a state flag of states. 0; -22 for an
 * absent argument; RADIOCTL_STATUS_FAIL_GENERAL (clear 0) for an invalid ci. */
RADIOCTL_API int radioctl_channel_is_clear(const radioctl_channel_list *list,
                                           const radioctl_channel_info *ci, uint32_t states,
                                           int *clear);
/* The widest clear channel around primary, at most max_width when that is
 * non-zero, trying the ext_high side first. 0 with out set; -2 (out zeroed)
 * when no width is clear; -22 for absent arguments or a primary the list lacks
 * or gives no width; RADIOCTL_STATUS_FAIL_GENERAL when clearance fails. */
RADIOCTL_API int radioctl_get_max_clear_channel_info(const radioctl_channel_list *list,
                                                     uint32_t primary, uint32_t states,
                                                     int ext_high, radioctl_channel_width max_width,
                                                     radioctl_channel_info *out);
/* One header line and one line per entry through print (printf-style); each
 * line ends with "\n" when newline is non-zero. */
RADIOCTL_API void radioctl_channel_list_print(const radioctl_channel_list *list,
                                              radioctl_print_func print, int newline);

RADIOCTL_END_DECLS

#endif
