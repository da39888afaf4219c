// Seeded sequences against olm_sim's recovery FTP server on a TAP device in
// a network namespace of the run's own, with real clients (curl, lftp,
// Python's ftplib) storing record streams into the flash, uploads whose
// data connection is reset part-way, hostile hosts
// beside them and a link that loses, duplicates, reorders and delays
// frames. olm_sim runs on the real clock, so the bounds are generous.
// Invariants: after every upload each record is whole (the new value or the
// one before it), all of them new when the client said it was complete; a
// client that tries again every second is served on a clean link whatever
// the hostile host does; pings are answered.
#include <campaign/campaign.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mac_prefix.h"
#include "net/tests/chip_file.h"
#include "net/tests/ftp_records.h"
#include "net/tests/netns.h"
#include "olm_sim/process.h"

namespace {

using campaign::Json;
using campaign::Verdict;

const std::string PEER = std::string(OLM_NET_PEERS_DIR) + "/ftp_peer.py";
const std::string CRED = OLM_FTP_CREDENTIAL;
constexpr uint32_t BLOCKS = 128;
constexpr int RECORDS = 10;
// A hostile host's own address beside the clients' 192.168.77.2.
const char *const HOG_ADDRESS = "192.168.77.9";
// A client trying again every second is done within this (real seconds).
constexpr int TRY_FOR_S = 90;

Json generate(uint64_t seed) {
    campaign::Rng r(seed);
    Json steps = Json::array();
    const int n = int(r.range(2, 4));
    for (int i = 0; i < n; i++) {
        if (r.chance(50))
            steps.push_back({{"op", "link"},
                             {"loss", r.pick({0, 0, 2, 5, 10})},
                             {"dup", r.pick({0, 0, 1, 5})},
                             {"reorder", r.pick({0, 0, 2, 10})},
                             {"delay", r.pick({0, 0, 3})},
                             {"seed", r.below(1000)}});
        if (r.chance(40))
            steps.push_back({{"op", "hog"}, {"kind", r.pick({"reconnect", "rotate", "repeat"})}});
        steps.push_back({{"op", "upload"},
                         {"tool", r.pick({"curl", "lftp", "ftplib", "cut"})},
                         {"size", r.range(1, 3000)},
                         {"ping", r.chance(30)},
                         {"keep", r.range(1, 99)},
                         {"at_record", r.chance(50)}});
    }
    return steps;
}

std::vector<Json> simplify(const Json &step) {
    std::vector<Json> out;
    const std::string op = step["op"];
    if (op == "upload" && step["size"] > 1) {
        Json s = step;
        s["size"] = 1;
        out.push_back(s);
    }
    if (op == "link")
        for (const char *k : {"loss", "dup", "reorder", "delay"})
            if (step[k] != 0) {
                Json s = step;
                s[k] = 0;
                out.push_back(s);
            }
    return out;
}

testproc::Ran sh(const std::string &cmd, int limit_s) {
    return testproc::run_shell(cmd, testproc::Errors::Merged, std::nullopt,
                               testproc::milliseconds(limit_s * 1000));
}

// One try of a tool: whether it said the upload was complete. "cut" resets
// its data connection after `keep` bytes.
bool upload_once(const std::string &tool, const std::string &file, size_t keep, std::string &said) {
    const std::string url = "ftp://" + CRED + ":" + CRED + "@192.168.77.1/mtd1-";
    std::string cmd;
    if (tool == "curl")
        cmd = "curl -sS --disable-epsv --connect-timeout 10 --max-time 60 -Q 'MEDIA FLSH' -T " +
              file + " " + url;
    else if (tool == "lftp")
        cmd = "timeout 70 lftp -c 'set ftp:use-feat off; set ftp:prefer-epsv off; "
              "set ftp:use-size off; set ftp:use-mdtm off; set ftp:passive-mode on; "
              "set net:max-retries 1; set net:timeout 20; open -u " +
              CRED + "," + CRED + " 192.168.77.1; quote MEDIA FLSH; put " + file + " -o mtd1-'";
    else if (tool == "cut")
        cmd = std::string(PYTHON3) + " " + PEER + " cut_store " + CRED + " " + file + " mtd1- " +
              std::to_string(keep);
    else
        cmd =
            std::string(PYTHON3) + " " + PEER + " ftplib_store " + CRED + " " + file + " mtd1- 20";
    const testproc::Ran r = sh(cmd, 80);
    said = r.out;
    return r.status == 0;
}

struct Link {
    int loss = 0, dup = 0, reorder = 0, delay = 0, seed = 0;
    bool clean() const { return !loss && !dup && !reorder && !delay; }
    std::string option() const {
        return "--net-impair=loss=" + std::to_string(loss) + ",dup=" + std::to_string(dup) +
               ",reorder=" + std::to_string(reorder) +
               (delay ? ",delay=0-" + std::to_string(delay) : "") + ",seed=" + std::to_string(seed);
    }
};

std::unique_ptr<testproc::Process> start_hog(const std::string &kind) {
    std::vector<std::string> argv = {PYTHON3, PEER};
    if (kind == "reconnect")
        argv.insert(argv.end(), {"reconnect", CRED, std::to_string(TRY_FOR_S + 30), HOG_ADDRESS});
    else
        argv.insert(argv.end(), {"syn_flood", CRED, olm::default_mac_text.text, kind});
    testproc::Options quiet;
    quiet.in = testproc::Stream::Null;
    quiet.out = quiet.err = testproc::Stream::Pipe;
    return std::make_unique<testproc::Process>(testproc::Process::spawn(argv, quiet));
}

Verdict run(const Json &steps) {
    const std::string problem = nettest::make_namespace({"curl", "lftp", "ping"}, {"ftplib"});
    if (!problem.empty())
        return Verdict::fail("no namespace: " + problem);
    if (sh(std::string("ip addr add ") + HOG_ADDRESS + "/24 dev olm0", 10).status != 0)
        return Verdict::fail("cannot add the hostile host's address");
    char tmpl[] = "/tmp/olm_ftp_tap_XXXXXX";
    if (!mkdtemp(tmpl))
        return Verdict::fail("no temporary folder");
    const std::string dir = tmpl;
    struct Cleanup {
        std::string dir;
        ~Cleanup() { testproc::run_shell("rm -rf " + dir); }
    } cleanup{dir};
    const std::string chip = dir + "/nand.bin";
    if (std::string e = chipfile::with_chip(chip, BLOCKS, true, [](olm::sim::NandChip &) {});
        !e.empty())
        return Verdict::fail("chip file: " + e);

    Link link;
    std::string hog_kind;
    std::vector<std::string> held(RECORDS, "<unset>");
    int upload = 0;
    for (const Json &s : steps) {
        const std::string op = s["op"];
        std::printf("%s\n", s.dump().c_str());
        std::fflush(stdout);
        if (op == "link") {
            link = {s["loss"], s["dup"], s["reorder"], s["delay"], s["seed"]};
            continue;
        }
        if (op == "hog") {
            hog_kind = s["kind"];
            continue;
        }
        if (op != "upload")
            continue;
        upload++;
        std::vector<std::string> values;
        std::vector<std::pair<uint16_t, std::string>> items;
        const size_t size = s["size"];
        for (int i = 0; i < RECORDS; i++) {
            values.push_back("upload " + std::to_string(upload) + " record " + std::to_string(i) +
                             " " + std::string(size + 31 * i, char('a' + upload % 26)));
            items.push_back({uint16_t(0x200 + i), ftp_records::with_nul(values.back())});
        }
        const std::string file = dir + "/upload.bin";
        const auto bytes = ftp_records::stream(items);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));

        OlmSimProcess sim({"--tap=olm0", "--nand=" + chip,
                           "--nand-blocks=" + std::to_string(BLOCKS), link.option()});
        if (!sim.wait_for(" >"))
            return Verdict::fail("olm_sim did not start: " + sim.errors());
        auto hog = hog_kind.empty() ? nullptr : start_hog(hog_kind);
        // The hostile host holds the session when the client comes.
        if (hog && hog_kind == "reconnect" &&
            !hog->wait_for("first connection", testproc::milliseconds(10000)))
            return Verdict::fail("the hostile host never connected: " + hog->output());
        hog_kind.clear();
        const auto began = std::chrono::steady_clock::now();
        // Tries again every second, as a user would.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(TRY_FOR_S);
        bool complete = false;
        int tries = 0;
        std::string said;
        // A cut upload is tried once: it can never be complete.
        const bool cut = s["tool"] == "cut";
        // A per cent of the stream's bytes, or of its records (a reset right
        // after a record leaves a stream that reads as whole).
        size_t keep = bytes.size() * size_t(s.value("keep", 50)) / 100;
        if (s.value("at_record", false))
            keep = ftp_records::stream(
                       {items.begin(),
                        items.begin() + std::max(1, RECORDS * int(s.value("keep", 50)) / 100)})
                       .size();
        while (!complete && std::chrono::steady_clock::now() < until && !(cut && tries)) {
            tries++;
            complete = upload_once(s["tool"], file, keep, said);
            if (!complete && !cut)
                sleep(1);
        }
        std::string pinged;
        if (s["ping"])
            pinged = sh("ping -c 10 -i 0.2 -W 2 -I 192.168.77.2 192.168.77.1", 30).status == 0
                         ? ""
                         : "no ping answered";
        if (hog) {
            hog->signal(SIGKILL);
            hog->wait();
        }
        sim.stop();
        std::printf("upload %d: %s after %d tries, %lld s; the last said: %s\n", upload,
                    complete ? "complete" : "failed", tries,
                    (long long)std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - began)
                        .count(),
                    said.substr(0, 200).c_str());
        std::fflush(stdout);
        for (int i = 0; i < RECORDS; i++) {
            const std::string got =
                chipfile::stored(chip, BLOCKS, ("bb" + std::to_string(i)).c_str());
            if (got != values[i] && (complete || got != held[i]))
                return Verdict::fail(
                    "upload " + std::to_string(upload) + " (" + std::string(s["tool"]) +
                    (complete ? ", reported complete" : ", reported failed") + "): record " +
                    std::to_string(i) + " holds " + got.substr(0, 60));
            held[i] = got;
        }
        if (cut && complete)
            return Verdict::fail("upload " + std::to_string(upload) + " cut after " +
                                 std::to_string(keep) + " of " + std::to_string(bytes.size()) +
                                 " bytes reported complete: " + said.substr(0, 300));
        if (!complete && !cut && link.clean())
            return Verdict::fail("upload " + std::to_string(upload) +
                                 " on a clean link not done in " + std::to_string(TRY_FOR_S) +
                                 " s: " + said.substr(0, 300));
        if (!pinged.empty())
            return Verdict::fail(pinged);
    }
    return Verdict::pass();
}

} // namespace

int main(int argc, char **argv) {
    campaign::Area area{"olm_ftp_tap", generate, run, simplify, 900};
    return campaign::main(area, argc, argv);
}
