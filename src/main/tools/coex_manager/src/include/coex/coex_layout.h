/* Records of coex_manager that other processes share: the status block in
 * shared memory with its setup records, measurement records, adapter status
 * records, back-off bands and saved configurations. Host byte order; valid C
 * and C++ so the 32-bit target checks the same layout. */
#ifndef COEX_LAYOUT_H
#define COEX_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* Chooses the C++ keyword or the C11 one, so every layout check below runs whether a C or a C++
   translation unit includes this header. */
#define COEX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define COEX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define COEX_STATUS_KEY 20160122u
/* The sum of the block's parts: a 112-byte header, plus 4 setups of 7184 bytes (28848), plus 16
   saved configurations of 86 bytes (1376), gives 30224. The last assertion ties
   sizeof(SCoexStatusBlock) to this value. */
#define COEX_STATUS_SIZE 30224u
/* Sixteen adapters fit the controlled-measurement mask: the adapter index takes bits 0 to 15 and
   the local index takes bits 16 to 31. */
#define COEX_MAX_DEVICES 16u
#define COEX_BANDS 8u
#define COEX_PEAKS 8u
#define COEX_SETUPS 4u
#define COEX_TEXT 32u
/* All 32 bits set. No mask built from an adapter index and a local index below 16 sets every bit. */
#define COEX_MASK_UNUSED 0xFFFFFFFFu

/* Adapter states. */
enum {
    /* The values of a status record's stat field. plc::CDevice::unknown() compares stat with
       COEX_DEV_UNKNOWN. */
    COEX_DEV_ACTIVE = 0,
    COEX_DEV_ACTIVE_NO_LINK = 1,
    COEX_DEV_ACTIVE_AND_LINK = 2,
    COEX_DEV_INACTIVE = 3,
    COEX_DEV_UNKNOWN = 4
};
/* Coupling values. */
enum {
    COEX_COUPLING_SISO = 0,
    COEX_COUPLING_MIMO = 1,
    COEX_COUPLING_DIVERSITY = 2,
    COEX_COUPLING_PRIMARY = 3,
    COEX_COUPLING_ALTERNATE = 4,
    COEX_COUPLING_UNKNOWN = 5
};
/* Chip vendors. */
enum { COEX_VENDOR_UNKNOWN = 0, COEX_VENDOR_BROADCOM = 1, COEX_VENDOR_QUALCOMM = 2 };
/* Indicator bits of a measurement. */
enum { COEX_IND_SNR_LOSS = 1, COEX_IND_RATE_DROP = 2, COEX_IND_CRC = 4, COEX_IND_RESYNC = 8 };

/* A back-off band, 10 bytes. A band with stop 0 is unused. */
#pragma pack(push, 1)
typedef struct SCoexBand {
    /* The band is packed to 1 byte, so stop sits at offset 5 and the band is 10 bytes long. With
       natural alignment, stop would move to offset 8 and the band would grow to 16 bytes. */
    uint32_t start; /* Hz */
    int8_t att_start; /* dB, never below 0 */
    uint32_t stop; /* Hz */
    int8_t att_stop;
} SCoexBand;
#pragma pack(pop)

/* The adapter status record (the copied part of plc::CDevice). */
typedef struct SCoexDevStatus {
    /* The explicit pad fields put every field on its natural boundary. For example, 6 MAC bytes
       plus 2 pad bytes put stat at offset 8, so the layout does not depend on padding the compiler
       would insert. */
    uint8_t mac[6];
    uint8_t pad0[2];
    int32_t stat; /* Stat */
    uint32_t up; /* Up, seconds */
    uint8_t loc; /* Loc */
    uint8_t pad1[3];
    int32_t vek; /* Vek: 1 the maker's, 2 another */
    int32_t ccc; /* Ccc: coupling capability */
    int32_t ccs; /* Ccs: selected coupling */
    /* These three bytes sit at offsets 32 to 34. fw then fills offsets 35 to 66, and pad2 takes
       67, which puts ven at offset 68. */
    uint8_t pmin, pmax, psel;
    char fw[32];
    uint8_t pad2;
    int32_t ven;
    uint8_t pmin_adj, pmin_adjd, pre_adj;
    uint8_t pad3;
    int32_t pre_state; /* 0 none, 1 set, 2 sent by config sync, 3 failed */
    uint8_t pre_num_try_ag;
    uint8_t pad4[3];
    /* The numbers in the comment are the ECoexErrCode values: uk is UNKNOWN (3), sc is OK (0), er
       is ERROR (1), ta is TRY_AGAIN (4), pb is PREV_RESTORED (5) and po is PREV_ONGOING (6). */
    uint32_t uk, sc, er, ta, pb, po; /* result counts 3, 0, 1, 4, 5, 6 */
    uint32_t pre_syncd;
    uint8_t lst;
    uint8_t pad5[3];
    /* The bands start at offset 116. Eight 10-byte bands end the record at 196, which is a
       multiple of 4, so the record has no tail padding. */
    SCoexBand psd[COEX_BANDS];
} SCoexDevStatus;

/* One SNR-loss peak: tone, Hz, kind, and the two values compared with the
 * thresholds. */
typedef struct SCoexPeak {
    /* Five 32-bit values, so each peak is 20 bytes. */
    uint32_t v[5];
} SCoexPeak;

/* Offsets in order: snr at 4, mpd at 16, mpu at 26, crd at 36, cru at 40. Eight peaks fill offsets
   44 to 203, so ind_snrl lands at 204. pad0 and pad1 realign the following 32-bit fields, and atd
   at 228 ends the record at 232. */
typedef struct SCoexMeasurement {
    uint32_t ind;
    int32_t snr[3];
    int16_t mpd[5];
    int16_t mpu[5];
    uint32_t crd;
    uint32_t cru;
    SCoexPeak sln[COEX_PEAKS];
    uint8_t ind_snrl;
    uint8_t pad0[3];
    uint32_t ind_synl;
    uint32_t ind_crc;
    uint32_t ind_drds;
    uint32_t ind_snr;
    int16_t mad;
    uint8_t pad1[2];
    uint32_t atd;
} SCoexMeasurement;

typedef struct SCoexCtrlMeasurement {
    /* Worked example: adapter index 2 with local index 0 gives the mask 0x4 | 0x10000 = 0x10004. */
    uint32_t mask; /* COEX_MASK_UNUSED, or bit (adapter index) | bit (local index + 16) */
    SCoexMeasurement meas;
} SCoexCtrlMeasurement;

/* Offsets in order: dev starts at 8. Sixteen 196-byte records put global at 3144, and the 232-byte
   measurement ends at 3376, where ctrl_en sits. pad0 aligns ctrl to 3380. Sixteen 236-byte
   controlled records end at 7156, where remaining starts. */
typedef struct SCoexSetup {
    uint32_t dur;
    uint32_t rat;
    SCoexDevStatus dev[COEX_MAX_DEVICES];
    SCoexMeasurement global;
    uint8_t ctrl_en;
    uint8_t sync_cncl;
    uint8_t pad0[2];
    /* One entry per adapter slot, each 4 bytes of mask followed by a 232-byte measurement. */
    SCoexCtrlMeasurement ctrl[COEX_MAX_DEVICES];
    uint32_t remaining;
    uint32_t act;
    uint32_t lst;
    uint32_t resync_diff;
    uint32_t crd;
    uint32_t atd;
    int16_t mad;
    uint8_t ind_snrl;
    uint8_t pad1;
} SCoexSetup;

/* A saved adapter configuration; an all-zero MAC marks an unused entry. */
#pragma pack(push, 1)
typedef struct SCoexSavedConfig {
    /* Six MAC bytes plus eight packed bands give 86 bytes. The entry has no alignment padding, so
       the 16 entries take 1376 bytes end to end. */
    uint8_t mac[6];
    SCoexBand band[COEX_BANDS];
} SCoexSavedConfig;
#pragma pack(pop)

/* The header is 112 bytes: ten 32-bit counters (40 bytes), then two 32-byte texts ending at 104,
   then crnt_set and last_set. The setups start right after it. */
typedef struct SCoexStatusBlock {
    uint32_t setups;
    uint32_t cmd_start;
    uint32_t cmd_stop;
    uint32_t cmd_default;
    uint32_t state_undef;
    uint32_t state_err;
    uint32_t state_p1;
    uint32_t state_p2;
    uint32_t state_stopped;
    uint32_t state_default;
    char ui_ctrl[COEX_TEXT];
    char error[COEX_TEXT];
    uint32_t crnt_set;
    uint32_t last_set;
    SCoexSetup setup[COEX_SETUPS];
    SCoexSavedConfig saved[COEX_MAX_DEVICES];
} SCoexStatusBlock;

/* A change to a field's type, order or packing fails to compile here, in both languages, instead
   of shifting offsets that other processes read from the shared block. */
COEX_STATIC_ASSERT(sizeof(SCoexBand) == 10, "band");
COEX_STATIC_ASSERT(offsetof(SCoexBand, att_start) == 4 && offsetof(SCoexBand, stop) == 5 &&
                       offsetof(SCoexBand, att_stop) == 9,
                   "band fields");

/* Every field offset of the adapter status record is pinned, so that a pad byte that is dropped or
   added shows up at the field it moves. */
COEX_STATIC_ASSERT(sizeof(SCoexDevStatus) == 196, "adapter status record");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, stat) == 8, "Stat");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, up) == 12, "Up");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, loc) == 16, "Loc");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, vek) == 20, "Vek");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, ccc) == 24, "Ccc");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, ccs) == 28, "Ccs");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, pmin) == 32 && offsetof(SCoexDevStatus, pmax) == 33 &&
                       offsetof(SCoexDevStatus, psel) == 34,
                   "Pmin Pmax Psel");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, fw) == 35, "FW");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, ven) == 68, "Ven");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, pmin_adj) == 72 &&
                       offsetof(SCoexDevStatus, pmin_adjd) == 73 &&
                       offsetof(SCoexDevStatus, pre_adj) == 74,
                   "PminAdj PminAdjd PreAdj");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, pre_state) == 76, "PreState");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, pre_num_try_ag) == 80, "PreNumTryAg");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, uk) == 84 && offsetof(SCoexDevStatus, sc) == 88 &&
                       offsetof(SCoexDevStatus, er) == 92 && offsetof(SCoexDevStatus, ta) == 96 &&
                       offsetof(SCoexDevStatus, pb) == 100 && offsetof(SCoexDevStatus, po) == 104,
                   "result counts");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, pre_syncd) == 108, "PreSyncd");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, lst) == 112, "Lst");
COEX_STATIC_ASSERT(offsetof(SCoexDevStatus, psd) == 116, "Psd");

COEX_STATIC_ASSERT(sizeof(SCoexPeak) == 20, "peak");
COEX_STATIC_ASSERT(sizeof(SCoexMeasurement) == 232, "measurement record");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, snr) == 4, "Snr");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, mpd) == 16, "Mpd");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, mpu) == 26, "Mpu");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, crd) == 36, "Crd");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, cru) == 40, "Cru");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, sln) == 44, "Sln");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, ind_snrl) == 204, "IndSnrl");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, ind_synl) == 208, "IndSynl");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, ind_crc) == 212, "IndCrc");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, ind_drds) == 216, "IndDrDs");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, ind_snr) == 220, "IndSnr");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, mad) == 224, "Mad");
COEX_STATIC_ASSERT(offsetof(SCoexMeasurement, atd) == 228, "Atd");

COEX_STATIC_ASSERT(sizeof(SCoexCtrlMeasurement) == 236, "controlled measurement");
/* The setup size, and with it each setup's start at 112 + n × 7184, depends on the two record
   sizes checked above. */
COEX_STATIC_ASSERT(sizeof(SCoexSetup) == 7184, "setup record");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, rat) == 4, "Rat");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, dev) == 8, "Dev");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, global) == 3144, "global measurement");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, ctrl_en) == 3376, "Ctrl_En");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, sync_cncl) == 3377, "Sync_Cncl");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, ctrl) == 3380, "Ctrl Meas");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, remaining) == 7156, "remaining");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, act) == 7160, "Act");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, lst) == 7164, "Lst");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, resync_diff) == 7168, "resync difference");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, crd) == 7172, "Crd");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, atd) == 7176, "Atd");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, mad) == 7180, "Mad");
COEX_STATIC_ASSERT(offsetof(SCoexSetup, ind_snrl) == 7182, "IndSnrl");

COEX_STATIC_ASSERT(sizeof(SCoexSavedConfig) == 86, "saved configuration");
COEX_STATIC_ASSERT(offsetof(SCoexSavedConfig, band) == 6, "saved bands");

/* This check holds the block to COEX_STATUS_SIZE, so the size the header announces and the struct
   cannot drift apart. */
COEX_STATIC_ASSERT(sizeof(SCoexStatusBlock) == COEX_STATUS_SIZE, "status block");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, cmd_start) == 4, "CmdStart");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, cmd_stop) == 8, "CmdStop");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, cmd_default) == 12, "CmdDefault");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, state_undef) == 16, "StateUndef");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, state_err) == 20, "StateErr");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, state_p1) == 24, "StateP1");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, state_p2) == 28, "StateP2");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, state_stopped) == 32, "StateStopped");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, state_default) == 36, "StateDefault");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, ui_ctrl) == 40, "UiCtrl");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, error) == 72, "error text");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, crnt_set) == 104, "Crnt Set");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, last_set) == 108, "Last Set");
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, setup) == 112, "setups");
/* The saved configurations begin at 28848, which is 112 + 4 × 7184, directly after the last setup. */
COEX_STATIC_ASSERT(offsetof(SCoexStatusBlock, saved) == 28848, "saved configurations");

#endif
