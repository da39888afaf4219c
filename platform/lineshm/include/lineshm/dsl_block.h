/* The DSL daemon's line-data block: its key, size and the byte offsets of the
 * fields that other programs read. Integers are in the host's byte order. */
#ifndef LINESHM_DSL_BLOCK_H
#define LINESHM_DSL_BLOCK_H

#define DSL_BLOCK_KEY 20130810u
#define DSL_BLOCK_SIZE 138624u
#define DSL_BLOCK_TONES 512u

#define DSL_OFF_LINE_STATE 0u /* u8; 6 = showtime */
#define DSL_OFF_TONE_PARAM 2u /* u8: tone spacing multiplier */
#define DSL_OFF_DS_RATE 12u /* u32: downstream data rate */
#define DSL_OFF_MAD 64u /* i16 */
#define DSL_OFF_MPD 66u /* 5 x i16 */
#define DSL_OFF_MPU 90u /* 5 x i16 */
#define DSL_OFF_US_CRC 112u /* u32 */
#define DSL_OFF_DS_CRC 116u /* u32 */
#define DSL_OFF_PEAK_PARAM 34064u /* u16: peak width limit in tones */
#define DSL_OFF_GROUP_SIZE 34066u /* u16: tones per SNR entry */
#define DSL_OFF_SNR 34068u /* 512 x i8 */
#define DSL_OFF_BAND_PLAN 47825u /* u8 */
#define DSL_OFF_SNR_MAX 47918u /* 512 x i8 */
#define DSL_OFF_SNR_MIN 48430u /* 512 x i8 */
#define DSL_OFF_DATA_TIME 54064u /* u64: time of the data in ms */
#define DSL_OFF_RESYNC 96632u /* u16 */

#define DSL_LINE_SHOWTIME 6u

#endif
