// Random sequences of runs of both boot-flash updaters on the simulated MTD
// device: power cuts at any operation (in bursts of up to four), each run
// followed by a start (the kernel's reports then come from the record the
// first stage published) or by another run in the same boot (the reports
// left as they were), factory and grown bad blocks, reports that say nothing
// (empty, garbage, missing, out of range), copies older, equal to and newer
// than the images the updaters carry, or broken. After every step: the first
// stage starts a copy of each kind with a whole configuration area, nothing
// outside the copies' regions changed, and an updater's success means every
// copy of its kind verifies at its version or newer.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bootrec/boot_records.h"
#include "campaign/campaign.h"
#include "imagegen/bootimage.h"
#include "updharness/harness.h"

namespace {

using campaign::Json;
using campaign::Rng;
using campaign::Verdict;
using namespace updtest;

const Geometry kGeo{};
constexpr uint32_t kEs = imagegen::kEraseSize;
constexpr uint32_t kOlmVersion = 11581, kTzVersion = 15788;

struct Copy {
    const char *kind; // "olm" or "tz"
    uint32_t base, size;
};
// olm 0, olm 1, tz 0, tz 1
constexpr Copy kCopies[4] = {{"olm", imagegen::kAppsblOffset, imagegen::kOlmCopySize},
                             {"olm", imagegen::kAppsblBOffset, imagegen::kOlmCopySize},
                             {"tz", imagegen::kQseeOffset, 0x80000},
                             {"tz", imagegen::kQseeBOffset, 0x80000}};

const char *const kStates[] = {"old", "same", "new", "erased", "cut"};
const char *const kReportFiles[] = {"olm0_version", "olm1_version", "tz0_verified",
                                    "tz0_version",  "tz1_verified", "tz1_version"};
const char *const kOddTexts[] = {"", "abc\n", "0x1\n", " 1\n", "99999999999\n"};

bool broken_state(const std::string &s) { return s == "erased" || s == "cut"; }

// The blocks of a copy's region.
std::vector<uint32_t> blocks_of(const Copy &c) {
    std::vector<uint32_t> v;
    for (uint32_t b = c.base / kEs; b < (c.base + c.size) / kEs; ++b)
        v.push_back(b);
    return v;
}

// Whether copy i cannot start for its state and the factory-bad blocks in
// its region: a boot loader copy fills its region, a TrustZone image needs
// three of its four blocks.
bool damaged(int i, const std::string &state, const std::set<uint32_t> &bad) {
    unsigned n = 0;
    for (uint32_t b : blocks_of(kCopies[i]))
        n += bad.count(b);
    return broken_state(state) || (i < 2 ? n > 0 : n > 1);
}

// --- drawing a sequence ------------------------------------------------------

Json setup_step(Rng &rng) {
    for (;;) {
        Json s{{"op", "setup"}};
        std::vector<std::string> st;
        for (int i = 0; i < 4; ++i)
            st.push_back(rng.chance(60) ? rng.pick(kStates) : "old");
        std::set<uint32_t> bad;
        const unsigned nbad = static_cast<unsigned>(rng.below(3));
        for (unsigned k = 0; k < nbad; ++k) {
            if (rng.chance(20)) {
                bad.insert(rng.chance(50) ? 1u : 12u); // outside the copies
            } else {
                const auto b = blocks_of(kCopies[rng.below(4)]);
                bad.insert(b[rng.below(b.size())]);
            }
        }
        // A kind with both copies unable to start does not start to begin with.
        if ((damaged(0, st[0], bad) && damaged(1, st[1], bad)) ||
            (damaged(2, st[2], bad) && damaged(3, st[3], bad)))
            continue;
        s["olm"] = {st[0], st[1]};
        s["tz"] = {st[2], st[3]};
        s["bad"] = Json(std::vector<uint32_t>(bad.begin(), bad.end()));
        return s;
    }
}

Json generate(uint64_t seed) {
    Rng rng(seed);
    Json steps = Json::array();
    steps.push_back(setup_step(rng));
    const int n = static_cast<int>(rng.range(2, 8));
    for (int i = 0; i < n; ++i) {
        if (rng.chance(20)) {
            Json r{{"op", "report"}, {"file", rng.pick(kReportFiles)}};
            r["text"] = rng.chance(20) ? Json(nullptr) : Json(rng.pick(kOddTexts));
            steps.push_back(r);
            continue;
        }
        const std::string prog = rng.chance(50) ? "kestrin" : "secmon";
        const int copy0 = prog == "kestrin" ? 0 : 2;
        // Power cuts come in bursts: the same update cut again after the
        // start, up to four times in a row.
        const int cuts = rng.chance(50) ? static_cast<int>(rng.range(1, 4)) : 0;
        for (int k = 0; k <= cuts; ++k) {
            Json r{{"op", "run"}, {"prog", prog}};
            r["cut"] = k < cuts ? rng.range(1, 320) : 0;
            if (rng.chance(15)) {
                const auto b = blocks_of(kCopies[copy0 + rng.below(2)]);
                r["erase_fail"] = b[rng.below(b.size())];
            }
            if (rng.chance(15)) {
                const auto b = blocks_of(kCopies[copy0 + rng.below(2)]);
                r["write_fail"] = b[rng.below(b.size())] * (kEs / kGeo.writesize) +
                                  rng.below(kEs / kGeo.writesize);
            }
            // A cut takes the power: a start follows.
            r["then"] = k < cuts || rng.chance(60) ? "restart" : "rerun";
            steps.push_back(r);
        }
    }
    return steps;
}

std::vector<Json> simplify(const Json &step) {
    std::vector<Json> out;
    const std::string op = step["op"];
    if (op == "setup") {
        for (size_t i = 0; i < step["bad"].size(); ++i) {
            Json s = step;
            s["bad"].erase(i);
            out.push_back(s);
        }
        for (const char *kind : {"olm", "tz"})
            for (int k = 0; k < 2; ++k)
                if (step[kind][k] != "old") {
                    Json s = step;
                    s[kind][k] = "old";
                    out.push_back(s);
                }
    } else if (op == "run") {
        for (const char *f : {"erase_fail", "write_fail"})
            if (step.contains(f)) {
                Json s = step;
                s.erase(f);
                out.push_back(s);
            }
        if (step["cut"] != 0) {
            Json s = step;
            s["cut"] = 0;
            out.push_back(s);
        }
        if (step["then"] == "rerun") {
            Json s = step;
            s["then"] = "restart";
            out.push_back(s);
        }
    } else if (op == "report" && !step["text"].is_null()) {
        Json s = step;
        s["text"] = nullptr;
        out.push_back(s);
    }
    return out;
}

// --- running one ---------------------------------------------------------------

Bytes copy_image(const std::string &kind, const std::string &state) {
    static const Bytes elf = read_file(OLM_ELF);
    static const Bytes tz_carried = read_file(TRUSTZONE_IMAGE);
    static std::map<std::string, Bytes> made;
    const std::string key = kind + state;
    if (auto it = made.find(key); it != made.end())
        return it->second;
    Bytes b;
    if (kind == "olm")
        b = state == "old"   ? imagegen::olm_image(elf, 11000)
            : state == "new" ? imagegen::olm_image(elf, 12000)
                             : imagegen::olm_image(elf);
    else
        b = state == "old"   ? imagegen::tz_image(14000)
            : state == "new" ? imagegen::tz_image(16000)
                             : tz_carried;
    // A write that did not end: the carried version's head, the rest erased.
    if (state == "cut")
        std::fill(b.begin() + std::min<size_t>(b.size(), kEs), b.end(), 0xFF);
    if (state == "erased")
        std::fill(b.begin(), b.end(), 0xFF);
    return made[key] = b;
}

// The device a setup step describes: each copy laid over the good blocks of
// its region, as an updater writes it and the first stage reads it.
Bytes build_device(const Json &setup) {
    imagegen::FlashSpec spec = imagegen::carried_spec(copy_image("olm", "old"), kGeo);
    spec.config_areas = true;
    spec.olm = copy_image("olm", setup["olm"][0]);
    spec.olm_b = copy_image("olm", setup["olm"][1]);
    spec.tz = copy_image("tz", setup["tz"][0]);
    spec.tz_b = copy_image("tz", setup["tz"][1]);
    Bytes flash = imagegen::build_flash(spec);
    const std::set<uint32_t> bad = setup["bad"].get<std::set<uint32_t>>();
    for (const Copy &c : kCopies) {
        const Bytes whole = slice(flash, c.base, c.size);
        size_t from = 0;
        for (uint32_t b : blocks_of(c)) {
            if (bad.count(b))
                continue;
            std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(from), kEs,
                        flash.begin() + std::ptrdiff_t{b} * kEs);
            from += kEs;
        }
    }
    return flash;
}

const std::string kReportDir = "/proc/vek/sbl_boot_info/";

struct Sequence {
    mtdharness::Chroot root;
    Bytes initial, image;
    std::vector<uint32_t> bad;
    std::map<std::string, std::string> reports; // by file name in kReportDir
    std::vector<Region> regions;
    std::vector<Bytes> areas{imagegen::config_area(0, kGeo), imagegen::config_area(1, kGeo)};

    // The start on the flash as it is: a copy of each kind, a whole area.
    std::optional<std::string> check_start(Start &s) const {
        if (auto at = first_change_outside(initial, image, regions)) {
            char text[80];
            std::snprintf(text, sizeof text, "byte 0x%zx outside the copies changed", *at);
            return text;
        }
        s = start_device(image, bad, kEs);
        if (!s.started)
            return "no copy of a kind starts";
        if (!area_whole(s, areas, kGeo.writesize))
            return "the started copy has no whole configuration area";
        return std::nullopt;
    }

    void restart(const Start &s) {
        reports.clear();
        for (const auto &m : {olm_reports(s.record), tz_reports(s.record)})
            for (const auto &[path, text] : m)
                reports[path.substr(kReportDir.size())] = text;
    }
};

Verdict run(const Json &steps) {
    try {
        if (steps.empty() || steps[0]["op"] != "setup")
            return Verdict::fail("a sequence begins with its setup");
        Sequence q;
        q.initial = q.image = build_device(steps[0]);
        q.bad = steps[0]["bad"].get<std::vector<uint32_t>>();
        for (const Copy &c : kCopies)
            q.regions.push_back({c.base, c.base + c.size});
        Start s;
        if (auto e = q.check_start(s))
            return Verdict::fail("the setup: " + *e);
        q.restart(s);

        for (size_t i = 1; i < steps.size(); ++i) {
            const Json &step = steps[i];
            const std::string where = "step " + std::to_string(i) + ": ";
            if (step["op"] == "report") {
                if (step["text"].is_null())
                    q.reports.erase(step["file"]);
                else
                    q.reports[step["file"]] = step["text"];
                continue;
            }
            const bool kestrin = step["prog"] == "kestrin";
            const BootInfoRecord before = s.record;
            Device d;
            d.geo = kGeo;
            d.image = q.image;
            d.faults.bad_blocks = q.bad;
            if (step["cut"] != 0)
                d.faults.power_cut_after = step["cut"].get<uint64_t>();
            if (step.contains("erase_fail"))
                d.faults.erase_fail_block = step["erase_fail"].get<uint32_t>();
            if (step.contains("write_fail"))
                d.faults.write_fail_page = step["write_fail"].get<uint32_t>();
            for (const char *f : kReportFiles)
                q.root.remove_file(kReportDir + f);
            for (const auto &[file, text] : q.reports)
                d.files[kReportDir + file] = text;
            const auto r = kestrin
                               ? run_on(d, KESTRIN_UPDATE_PATH, {"/bin/kestrin_update"}, &q.root)
                               : run_on(d, SECMON_UPDATE_PATH, {"/bin/secmon_update"}, &q.root);
            q.image = r.images.at(0);
            q.bad = q.root.flash(0).faults.bad_blocks;
            const std::string said = " (status " + std::to_string(r.status) + ")\n" + r.out + r.err;
            if (r.status >= 128)
                return Verdict::fail(where + "the updater died" + said);
            if (auto e = q.check_start(s))
                return Verdict::fail(where + *e + said);
            // Success: every copy of the kind verifies at its version or newer.
            const BootInfoRecord &rec = s.record;
            bool all_new = true;
            for (int k = 0; k < 2; ++k)
                all_new = all_new && (kestrin ? rec.olm_copy_verified[k] == 1 &&
                                                    rec.olm_copy_version[k] >= kOlmVersion
                                              : rec.tz_copy_verified[k] == 1 &&
                                                    rec.tz_copy_version[k] >= kTzVersion);
            // A copy newer than the carried image is never overwritten with it.
            for (int k = 0; k < 2; ++k) {
                const uint32_t was =
                    kestrin ? before.olm_copy_version[k] : before.tz_copy_version[k];
                const uint32_t is = kestrin ? rec.olm_copy_version[k] : rec.tz_copy_version[k];
                const bool verified =
                    kestrin ? before.olm_copy_verified[k] == 1 : before.tz_copy_verified[k] == 1;
                if (verified && was > (kestrin ? kOlmVersion : kTzVersion) && is < was)
                    return Verdict::fail(where + "copy " + std::to_string(k) + " went from " +
                                         std::to_string(was) + " to " + std::to_string(is) + said);
            }
            const bool success = r.status == 0 || (!kestrin && r.status == 1);
            if (success && !all_new)
                return Verdict::fail(where + "success with a copy not written" + said);
            if (step["cut"] != 0 || step["then"] == "restart")
                q.restart(s);
        }
        return Verdict::pass();
    } catch (const std::exception &e) {
        return Verdict::fail(std::string("harness: ") + e.what());
    }
}

} // namespace

int main(int argc, char **argv) {
    campaign::Area area;
    area.name = "updaters";
    area.generate = generate;
    area.run = run;
    area.simplify = simplify;
    area.timeout_s = 600;
    // Every sequence runs in a child: the images it lays out are made once,
    // here, for all of them.
    for (const char *kind : {"olm", "tz"})
        for (const char *state : kStates)
            copy_image(kind, state);
    return campaign::main(area, argc, argv);
}
