// The support report.
#include <coex/report.h>

#include <cstdarg>
#include <cstdio>

namespace report {

namespace {

// Printed only in the report's header line.
constexpr int kMptd = 40;

class CText {
public:
    // vsnprintf returns the untruncated length, so longer output is cut to the buffer. For
    // example, n = 600 appends 511 characters, and n <= 0 appends nothing.
    void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        char buf[512];
        va_list ap;
        va_start(ap, format);
        int n = std::vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        if (n > 0)
            s_.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n)
                                                               : sizeof buf - 1);
    }
    // Moves the text out and leaves s_ unspecified, so call it once, after the last add.
    std::string take() { return std::move(s_); }

private:
    std::string s_;
};

void device(CText &t, unsigned d, const SCoexDevStatus &s) {
    // The buffer is one byte larger than fw, so %s stays in bounds even when fw fills every byte
    // without a terminator.
    char fw[sizeof s.fw + 1] = {};
    for (size_t i = 0; i < sizeof s.fw && s.fw[i]; ++i)
        fw[i] = s.fw[i];
    t.add("Dev %u, Stat %d, Up %u, Loc %d, Vek %d, Ccc %d, Ccs %d, Pmin %u, Pmax %u, Psel %u, "
          "FW %s, Ven %d, PminAdj %u, PminAdjd %u, PreAdj %u, PreState %d, PreSyncd %u, "
          "PreNumTryAg %u, PreRsp (Uk %u, Sc %u, Er %u, Ta %u, Pb %u, Po %u), Lst %u\n",
          d, s.stat, s.up, s.loc, s.vek, s.ccc, s.ccs, s.pmin, s.pmax, s.psel, fw, s.ven,
          s.pmin_adj, s.pmin_adjd, s.pre_adj, s.pre_state, s.pre_syncd, s.pre_num_try_ag, s.uk,
          s.sc, s.er, s.ta, s.pb, s.po, s.lst);
    for (unsigned k = 0; k < COEX_BANDS; ++k) {
        const SCoexBand &b = s.psd[k];
        // A band is listed only when both its attenuations are non-zero.
        if (b.att_start && b.att_stop)
            t.add("    Psd %u: %u %d %u %d\n", k, b.start, b.att_start, b.stop, b.att_stop);
    }
}

void measurement(CText &t, const SCoexMeasurement &m) {
    t.add("Ind 0x%04x Snr %d, %d, %d Mpd ", m.ind, m.snr[0], m.snr[1], m.snr[2]);
    for (int16_t v : m.mpd)
        t.add("%d ", v);
    t.add("Mpu ");
    for (int16_t v : m.mpu)
        t.add("%d ", v);
    t.add("Cru %u, Crd %u, Mad %d, Atd %u, ", m.cru, m.crd, m.mad, m.atd);
    for (unsigned i = 0; i < COEX_PEAKS; ++i) {
        const uint32_t *v = m.sln[i].v;
        // v[1] is shown divided by 1000 with integer division (12345 prints as 12); v[0], v[2],
        // v[3] and v[4] are shown raw.
        t.add("Sln %u: %u (%u, %u) %u/%u ", i, v[1] / 1000, v[0], v[2], v[3], v[4]);
    }
    t.add("IndSnrl %u, IndSynl %u, IndCrc %u, IndDrDs %u, IndSnr %u, DS %u\n", m.ind_snrl,
          m.ind_synl, m.ind_crc, m.ind_drds, m.ind_snr, m.atd);
}

} // namespace

// Builds a header with the thresholds, then the counters of the status block, then one section per
// setup with non-zero duration, each listing its known devices, its global measurement and the
// used control measurements.
std::string build(const SReportInput &in) {
    CText t;
    const dsl::SThresholds &th = in.thresholds;
    t.add("%s v%s - Thresh Snr %u Snrl %u %u %u Crc %u - Mptd %d\n", kProgram, kVersion,
          th.snr_mean, th.peaks, th.value, th.weight, th.crc, kMptd);
    SCoexStatusBlock zero{};
    // Without a block, an all-zero block is used, so every counter prints as 0.
    const SCoexStatusBlock &b = in.block ? *in.block : zero;
    t.add("Info Cnt: Setups %u CmdStart %u CmdStop %u CmdDefault %u StateUndef %u StateErr %u "
          "StateP1 %u StateP2 %u StateStopped %u StateDefault %u\n",
          b.setups, b.cmd_start, b.cmd_stop, b.cmd_default, b.state_undef, b.state_err, b.state_p1,
          b.state_p2, b.state_stopped, b.state_default);
    // Same bounded copy as fw in device(), for a field that may lack a terminator.
    char ui[COEX_TEXT + 1] = {};
    for (size_t i = 0; i < COEX_TEXT && b.ui_ctrl[i]; ++i)
        ui[i] = b.ui_ctrl[i];
    t.add("Crnt Set %u, Last Set %u, UiCtrl %s, DisDelta %lu\n", b.crnt_set, b.last_set, ui,
          in.dis_delta_s);
    // "Set" prints the slot index, so skipped slots leave gaps: Set 0, then Set 2 when slot 1 has
    // Dur 0.
    for (size_t i = 0; i < in.setups.size(); ++i) {
        const SCoexSetup &s = in.setups[i];
        if (s.dur == 0)
            continue;
        t.add("\nSet %u Dur %u Rat %u Ctrl_En %u Sync_Cncl %u\n", static_cast<unsigned>(i), s.dur,
              s.rat, s.ctrl_en, s.sync_cncl);
        t.add("Ctrl_Info Act %u Lst %u Crd %u Mad %d Atd %u IndSnrl %u\n", s.act, s.lst, s.crd,
              s.mad, s.atd, s.ind_snrl);
        // Devices with status COEX_DEV_UNKNOWN are left out; the printed number is the slot index.
        for (unsigned d = 0; d < COEX_MAX_DEVICES; ++d)
            if (s.dev[d].stat != COEX_DEV_UNKNOWN)
                device(t, d, s.dev[d]);
        measurement(t, s.global);
        for (const SCoexCtrlMeasurement &c : s.ctrl) {
            // Slots marked COEX_MASK_UNUSED are skipped.
            if (c.mask == COEX_MASK_UNUSED)
                continue;
            t.add("Ctrl Meas: 0x%08x ", c.mask);
            measurement(t, c.meas);
        }
    }
    return t.take();
}

} // namespace report
