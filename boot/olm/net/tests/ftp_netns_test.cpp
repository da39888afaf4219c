// The recovery FTP server of olm_sim on a TAP device against real clients:
// Python's ftplib and raw sockets (peers/ftp_peer.py), curl and lftp, all
// inside a network namespace of the test's own. Chip files are prepared and
// read back in process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/crc32.h"
#include "core/loader.h"
#include "core/mac_prefix.h"
#include "drivers/nand_mtd.h"
#include "drivers/serial.h"
#include "image/tests/fit_images.h"
#include "net/ftp.h"
#include "net/tcp.h"
#include "net/tests/chip_file.h"
#include "net/tests/ftp_records.h"
#include "net/tests/netns.h"
#include "olm_sim/process.h"
#include "peers.h"
#include "store/config.h"
#include "store/env.h"
#include "store/tests/config_area.h"
#include "store/vrex.h"
#include "tests/plain_kernel.h"

namespace {

const std::string PEER = std::string(OLM_NET_PEERS_DIR) + "/ftp_peer.py";
const std::string CRED = OLM_FTP_CREDENTIAL;
const char *const STARTED = "kernel entered at 0x80208000";

std::string namespace_problem = "not set up";

class FtpNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        namespace_problem = nettest::make_namespace({"curl", "mkimage"}, {"ftplib"});
        // The namespace's kernel answers every keep-alive probe, not one in
        // half a second: the idle cases move the loader's clock faster.
        if (namespace_problem.empty())
            std::ofstream("/proc/sys/net/ipv4/tcp_invalid_ratelimit") << "0\n";
    }
};
::testing::Environment *const ftp_namespace = ::testing::AddGlobalTestEnvironment(new FtpNamespace);

using Bytes = std::vector<uint8_t>;

class FtpPeers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(namespace_problem, "")
            << "these tests need a network namespace of their own (unshare -n, as root) with "
               "/dev/net/tun for its TAP device";
        char tmpl[] = "/tmp/olm_ftp_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chip_path = dir + "/nand.bin";
    }

    void TearDown() override {
        if (sim)
            sim->stop();
        testproc::run_shell("rm -rf " + dir);
    }

    // Opens the chip file in process for the duration of f, then puts it
    // back.
    template <typename F>
    void with_chip(bool create, F f) {
        ASSERT_EQ(chipfile::with_chip(chip_path, blocks, create, f), "");
    }

    // A chip file with these variables, a plain kernel in slot A when asked,
    // and a stored configuration block when asked.
    void prepare(const std::vector<std::pair<std::string, std::string>> &vars, bool kernel = false,
                 const config_area::Block *block = nullptr) {
        with_chip(true, [&](olm::sim::NandChip &chip) {
            for (const auto &[name, value] : vars)
                ASSERT_EQ(olm::sys_setenv(name.c_str(), value.c_str()), 0) << name;
            if (kernel) {
                Bytes page = plain_kernel::image(0x80208000, {1, 2, 3, 4}, 0x80208000);
                page.resize(olm::sim::NandChip::PAGE_SIZE, 0xFF);
                ASSERT_EQ(olm::nand_write(0xB00000, page.data(), uint32_t(page.size())),
                          int(page.size()));
            }
            if (block) {
                config_area::Area area;
                area.block(0, *block);
                area.record(2, 0x01, 0x02, "a record of the area");
                config_area::program(chip, area, OLM_COPY1_BASE);
            }
        });
        if (block) {
            const BootInfoRecord r = config_area::boot_info(1);
            std::ofstream(dir + "/bootinfo.bin", std::ios::binary)
                .write(reinterpret_cast<const char *>(&r), sizeof r);
            boot_args = {"--ram-load=0x86FFFC00," + dir + "/bootinfo.bin"};
        }
    }

    // A variable of the chip file's store ("<unset>" when unset); the store
    // must be closed (olm_sim stopped).
    std::string stored(const char *name) { return chipfile::stored(chip_path, blocks, name); }

    void start(std::vector<std::string> extra = {}, bool virtual_clock = false) {
        if (access(chip_path.c_str(), F_OK) != 0)
            prepare({});
        extra.push_back("--tap=olm0");
        extra.push_back("--nand=" + chip_path);
        extra.push_back("--nand-blocks=" + std::to_string(blocks));
        extra.insert(extra.end(), boot_args.begin(), boot_args.end());
        sim = virtual_clock ? std::make_unique<OlmSimProcess>(OlmSimProcess::virtual_clock(extra))
                            : std::make_unique<OlmSimProcess>(extra);
        ASSERT_TRUE(sim->wait_for(" >")) << sim->output() << sim->errors();
    }

    // A peer with standard input on a pipe, the clock moving on in `step`
    // ms steps (each given the peer's output 2 ms of real time) until its
    // output holds `until`, it ends, or `limit_ms` have passed on the
    // loader's clock; the loader's ms it took.
    testproc::Process spawn(const std::string &name, std::vector<std::string> args = {}) {
        args.insert(args.begin(), {PYTHON3, PEER, name, CRED});
        testproc::Options piped;
        piped.in = piped.out = piped.err = testproc::Stream::Pipe;
        return testproc::Process::spawn(args, piped);
    }
    unsigned step_until(testproc::Process &p, const std::string &until, unsigned limit_ms,
                        unsigned step = 5) {
        unsigned ms = 0;
        for (; ms < limit_ms && p.running() && !p.wait_for(until, testproc::milliseconds(2));
             ms += step)
            sim->advance(step);
        return ms;
    }
    // The clock moving on in 100 ms steps until the loader's console holds
    // `text` or `limit_ms` have passed; the loader's ms it took.
    unsigned console_after(const std::string &text, unsigned limit_ms) {
        unsigned ms = 0;
        for (; ms < limit_ms && sim->output().find(text) == std::string::npos; ms += 100) {
            sim->advance(100);
            sim->query();
        }
        return ms;
    }

    static hgtest::RunResult peer(const std::string &name, std::vector<std::string> args = {}) {
        args.insert(args.begin(), {name, CRED});
        return hgtest::run_python(PEER, args);
    }

    // Every check of the peer passed, and these were among them.
    static void expect_ok(const hgtest::RunResult &r, const std::vector<std::string> &names) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find(" FAIL: "), std::string::npos) << r.out;
        for (const std::string &n : names)
            EXPECT_NE(r.out.find(n + " ok\n"), std::string::npos) << n << "\n" << r.out;
    }

    static testproc::Ran sh(const std::string &cmd) {
        return testproc::run_shell(cmd, testproc::Errors::Merged);
    }

    std::string write_file(const std::string &name, const Bytes &data) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        return path;
    }

    // The data bytes of the chip file in [at, at + n).
    Bytes flash(uint32_t at, uint32_t n) {
        std::ifstream file(chip_path, std::ios::binary);
        Bytes out(n);
        constexpr uint32_t PAGE = olm::sim::NandChip::PAGE_SIZE;
        for (uint32_t a = 0; a < n; a += PAGE) {
            file.seekg(std::streamoff((at + a) / PAGE) * olm::sim::NandChip::RAW_PAGE);
            file.read(reinterpret_cast<char *>(out.data() + a), PAGE);
        }
        return out;
    }

    std::string url(const std::string &path) const {
        return "ftp://" + CRED + ":" + CRED + "@192.168.77.1/" + path;
    }

    std::unique_ptr<OlmSimProcess> sim;
    std::string dir, chip_path;
    std::vector<std::string> boot_args;
    // 16 MiB hold every row the tests write but row 5 (and a chip file this
    // small is quick to make).
    uint32_t blocks = 128;
};

using ftp_records::stream;

using ftp_records::with_nul;

TEST_F(FtpPeers, LoginRepliesAndCommandsWithoutDataConnection) {
    start();
    expect_ok(peer("session"), {"greeting",
                                "PASS without a word 530",
                                "wrong user right password 530",
                                "credential letter case",
                                "SYST",
                                "SYST with an extra word 501",
                                "unknown command 502",
                                "PASV twice same port",
                                "TYPE a",
                                "TYPE X",
                                "MEDIA flsh",
                                "MEDIA x",
                                "GETENV",
                                "GETENV of a long value whole",
                                "UNSETENV",
                                "SETENV kernel_args_tmp short",
                                "kernel_args_tmp not in flash",
                                "QUIT with a data connection 505",
                                "QUIT closes",
                                "RETR env before MEDIA 551",
                                "STOR mtd3 501",
                                "STOR mtd2 store failed",
                                "three-word STOR to flash 501",
                                "ABOR 226",
                                "ABOR closes",
                                "listening again after ABOR"});
    // The login is never shown on the console.
    sim->stop();
    EXPECT_EQ(sim->output().find(CRED), std::string::npos) << sim->output();
}

TEST_F(FtpPeers, FtplibLoginsAndCommands) {
    start();
    expect_ok(peer("ftplib"),
              {"ftplib login " + CRED + "/" + CRED + "x", "ftplib login admin/" + CRED,
               "ftplib login " + CRED + "/(none)", "ftplib command before login",
               "ftplib SYST with an extra word", "ftplib unknown command", "ftplib PASV twice",
               "ftplib TYPE A", "ftplib MEDIA flsh", "ftplib MEDIA RAM", "ftplib GETENV unset",
               "ftplib QUIT with a data connection", "ftplib QUIT"});
}

TEST_F(FtpPeers, OverlappingSessionsKeepTheirBlocksAndLogins) {
    start();
    expect_ok(peer("overlap"),
              {"next client greeted", "old data connection logs nobody in", "third client greeted",
               "running session keeps its block", "running session transfers"});
}

TEST_F(FtpPeers, RawLinesSplitJoinedLongAndWithManyWords) {
    start();
    expect_ok(peer("raw"),
              {"line split over segments", "two commands in one segment", "2047-byte line runs",
               "2048-byte line dropped", "next line after the long one", "40 words before login",
               "40 unknown words before login", "USER with 40 words"});
}

TEST_F(FtpPeers, RebootBeforeLoginResetsOneHundredMillisecondsAfterTheClose) {
    start({}, true);
    auto p = spawn("reboot");
    step_until(p, "REBOOT sent", 20000);
    // The reset is due 100 ms after the close: from the REBOOT on, the clock
    // moves 1 ms a step and the peer gets 20 ms of real time for each, so
    // that its close is seen long before the reset whatever the host's load.
    for (int i = 0; i < 400 && p.running() && !p.wait_for("closed at", testproc::milliseconds(20));
         i++)
        sim->advance(1);
    EXPECT_EQ(p.wait(), 0) << p.errors();
    EXPECT_NE(p.output().find("REBOOT before login no reply ok"), std::string::npos) << p.output();
    ASSERT_TRUE(sim->wait_for("<Reboot Device>")) << sim->output();
    // The peer's last step may have moved the clock a little past the close.
    sim->advance(80);
    sim->settle();
    EXPECT_NE(sim->query(), "") << "reset before 100 ms";
    sim->advance(30);
    EXPECT_EQ(sim->exit_status(), 64) << sim->output() << sim->errors();
}

// A login holds the autoload off (a connection alone does not: see
// ftp_share_test.cpp).
TEST_F(FtpPeers, ALoginCancelsTheAutoload) {
    prepare({{"autoload", "yes"}}, true);
    start({}, true);
    testproc::Options piped;
    piped.in = piped.out = piped.err = testproc::Stream::Pipe;
    auto holder = testproc::Process::spawn({PYTHON3, PEER, "hold", CRED}, piped);
    // The greeting waits for the delayed acknowledgement's 5 ms. The clock
    // moves 1 ms per 5 ms of real time, so a slow start of the peer gets 20 s
    // while the 10 s autoload stays far off.
    for (int i = 0; i < 4000 && !holder.wait_for("logged in", testproc::milliseconds(5)); i++)
        sim->advance(1);
    ASSERT_NE(holder.output().find("logged in"), std::string::npos) << holder.output();
    sim->advance(12000);
    sim->settle();
    EXPECT_EQ(sim->errors().find(STARTED), std::string::npos) << sim->errors();
    holder.close_input();
    for (int i = 0; i < 100 && holder.running(); i++)
        sim->advance(10);
    EXPECT_EQ(holder.wait(), 0);
}

TEST_F(FtpPeers, LinesDuringAnEraseAreNotReadyAndTheUploadFollows) {
    blocks = 1024; // the whole chip: row 5 takes long to erase
    start();
    expect_ok(peer("erase_lines"),
              {"line behind the STOR 120", "line during erase 120", "ABOR during erase 120",
               "150 after the erase", "226 after the upload", "line during the second erase 120",
               "150 after data during the erase", "data during the erase 426"});
    sim->stop();
    sim.reset();
    EXPECT_EQ(stored("bb0"), "after erase");
    EXPECT_EQ(stored("bb1"), "<unset>");
    EXPECT_EQ(stored("bb2"), "<unset>") << "written behind lost data";
}

TEST_F(FtpPeers, EraseFailureRepliesAndTheSessionGoesOn) {
    prepare({});
    // A bad block in the boot area fails its erase.
    start({"--nand-bad-block=1"});
    expect_ok(peer("erase_failure"),
              {"erase failure 553", "session works after the erase failure"});
    EXPECT_TRUE(sim->wait_for("<Flash Erase Failed 0x20000>")) << sim->output();
}

TEST_F(FtpPeers, StoreRecordStreamsSplitStoppedAndCut) {
    prepare({{"linux_fs_start", "1"}});
    start();
    expect_ok(peer("store_records"),
              {"record stream 150 and 226", "split record written",
               "STOR mtd1 deletes linux_fs_start", "record after the id above 0x4003 not written",
               "record before it written", "stream cut inside a record 426"});
    sim->stop();
    sim.reset();
    EXPECT_EQ(stored("bb0"), "one");
    EXPECT_EQ(stored("bb1"), "two bytes");
    EXPECT_EQ(stored("bb2"), std::string(900, 'B'));
    EXPECT_EQ(stored("bb3"), std::string(700, 'x'));
    EXPECT_EQ(stored("bb5"), "<unset>");
    EXPECT_EQ(stored("bb6"), "<unset>");
    EXPECT_EQ(stored("linux_fs_start"), "<unset>");
}

TEST_F(FtpPeers, StoreOfMtdnandStartsTheStoreAfresh) {
    start();
    expect_ok(peer("store_nand"),
              {"mtdnand 150 and 226", "mtdnand erased the store", "mtdnand record written"});
    sim->stop();
    sim.reset();
    EXPECT_EQ(stored("bb7"), "fresh store");
    EXPECT_EQ(stored("bb8"), "<unset>");
}

TEST_F(FtpPeers, CurlUploadsRecordsWithMediaFlash) {
    start();
    const std::string file = write_file(
        "records.bin", stream({{0x200, with_nul("curl one")}, {0x209, with_nul("nine")}}));
    auto r = sh("curl -sS --disable-epsv -Q 'MEDIA FLSH' -T " + file + " " + url("mtd1-"));
    EXPECT_EQ(r.status, 0) << r.out << sim->output();
    sim->stop();
    sim.reset();
    EXPECT_EQ(stored("bb0"), "curl one");
    EXPECT_EQ(stored("bb9"), "nine");
}

// A SYN the loader answers but whose peer (an address nobody on the wire
// holds) never completes the handshake does not hold port 21: curl's login
// from the kernel's address gets the service at once, not after the
// SYN|ACK's 434 s of retries.
TEST_F(FtpPeers, AnUnansweredSynLocksNoOneOutOfTheRecoveryLogin) {
    start({}, true);
    expect_ok(peer("half_open", {olm::default_mac_text.text}),
              {"half-open SYN answered with SYN|ACK"});
    sim->settle();
    const std::string file =
        write_file("records.bin", stream({{0x202, with_nul("after the half-open")}}));
    testproc::Options piped;
    piped.in = testproc::Stream::Null;
    piped.out = piped.err = testproc::Stream::Pipe;
    auto curl = testproc::Process::spawn(
        {"curl", "-sS", "-v", "--disable-epsv", "-Q", "MEDIA FLSH", "-T", file, url("mtd1-")},
        piped);
    unsigned loader_ms = 0;
    for (; loader_ms < 30000 && curl.running(); loader_ms += 5) {
        sim->advance(5);
        curl.wait_for("\n", testproc::milliseconds(2));
    }
    ASSERT_EQ(curl.wait(), 0) << curl.errors() << sim->output();
    EXPECT_NE(curl.errors().find("< 230 User"), std::string::npos) << curl.errors();
    // The clock moves 5 ms a step whatever the host's load, so a loaded host
    // stretches the session on it; the bound stays far below the 434 s.
    EXPECT_LT(loader_ms, 10000u) << "served within a few seconds of the loader's clock";
    sim->stop();
    sim.reset();
    EXPECT_EQ(stored("bb2"), "after the half-open");
}

TEST_F(FtpPeers, LftpUploadsRecordsWithItsExtrasOff) {
    if (sh("command -v lftp").status != 0)
        GTEST_SKIP() << "lftp is not installed (scripts/deps)";
    start();
    const std::string file = write_file("records.bin", stream({{0x201, with_nul("by lftp")}}));
    auto r = sh("lftp -c 'set ftp:use-feat off; set ftp:prefer-epsv off; set ftp:use-size off; "
                "set ftp:use-mdtm off; set ftp:passive-mode on; set net:max-retries 1; open -u " +
                CRED + "," + CRED + " 192.168.77.1; quote MEDIA FLSH; put " + file + " -o mtd1-'");
    EXPECT_EQ(r.status, 0) << r.out << sim->output();
    sim->stop();
    sim.reset();
    EXPECT_EQ(stored("bb1"), "by lftp");
}

TEST_F(FtpPeers, RamImageThroughCurlStartsHalfASecondLater) {
    const std::string handover = dir + "/handover";
    ASSERT_EQ(mkdir(handover.c_str(), 0755), 0);
    start({"--handover=" + handover}, true);
    Bytes kernel = plain_kernel::image(0x80208000, Bytes(5000, 0x42), 0x80208000);
    const std::string file = write_file("kernel.img", kernel);
    testproc::Options piped;
    piped.in = testproc::Stream::Null;
    piped.out = piped.err = testproc::Stream::Pipe;
    auto curl = testproc::Process::spawn({"curl", "-sS", "-v", "--disable-epsv", "-Q", "MEDIA RAM",
                                          "-T", file, url("0x84000000%200x100000")},
                                         piped);
    // Until curl has sent the whole image the clock moves 5 ms a step.
    for (int i = 0; i < 2000 && curl.running() &&
                    !curl.wait_for_errors("completely uploaded", testproc::milliseconds(2));
         i++)
        sim->advance(5);
    // The start is due 500 ms after the 226: from here the clock moves 1 ms
    // a step and curl gets 20 ms of real time for each, so that it has its
    // reply, quits and ends well before the start whatever the host's load.
    for (int i = 0; i < 300 && curl.running(); i++) {
        sim->advance(1);
        curl.wait_for_errors("< 221", testproc::milliseconds(20));
    }
    ASSERT_EQ(curl.wait(), 0) << curl.errors() << sim->output();
    EXPECT_NE(curl.errors().find("< 226"), std::string::npos) << curl.errors();
    sim->settle();
    EXPECT_EQ(sim->errors().find("kernel entered"), std::string::npos) << sim->errors();
    sim->advance(520);
    EXPECT_EQ(sim->exit_status(), 66) << sim->output() << sim->errors();
    EXPECT_NE(sim->errors().find(STARTED), std::string::npos) << sim->errors();
    std::ifstream loaded(handover + "/load-0x80208000.bin", std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(loaded)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, Bytes(5000, 0x42));
}

TEST_F(FtpPeers, RamUploadsOutsideTheirWindowFail) {
    start();
    expect_ok(peer("ram_limits"),
              {"RAM upload past the end 426", "RAM upload over the loader 426",
               "RAM upload two-word STOR to RAM 426", "RAM upload outside RAM 426",
               "session after RAM upload over the loader", "PASV after RAM upload past the end"});
}

TEST_F(FtpPeers, KernelArgsTmpLongThenShortLeavesTheShortOne) {
    const std::string handover = dir + "/handover";
    ASSERT_EQ(mkdir(handover.c_str(), 0755), 0);
    prepare({}, true);
    start({"--handover=" + handover});
    auto r = hgtest::run_python(
        "-c", {"import sys; sys.path.insert(0, '" + std::string(OLM_NET_PEERS_DIR) +
               "'); import ftp_peer as p; r = p.Raw(); r.login('" + CRED +
               "'); print(r.cmd('SETENV kernel_args_tmp ' + 'L' * 300)); "
               "print(r.cmd('SETENV kernel_args_tmp s')); print(r.cmd('RUN'))"});
    EXPECT_NE(r.out.find("229 run firmware success"), std::string::npos) << r.out;
    EXPECT_EQ(sim->exit_status(), 66) << sim->output() << sim->errors();
    std::ifstream args(handover + "/args");
    std::stringstream text;
    text << args.rdbuf();
    EXPECT_NE(text.str().find("\ns\n"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("LL"), std::string::npos) << text.str();
}

TEST_F(FtpPeers, RetrListsCountersCodecConfigAndCheck) {
    start();
    expect_ok(peer("counters_store"), {"counter records 226"});
    expect_ok(peer("retr", {chip_path}),
              {"RETR env 150", "RETR env past 6 KB complete",
               "RETR env 226 after the last acknowledgement",
               "RETR count on the same data connection", "RETR count values", "RETR codec0",
               "RETR codec1", "RETR CONFIG", "QUIT with the RETR connection open 505",
               "CHECK mtdnand against the chip file"});
}

// Slot A in the usual layout, the file system right behind the kernel: CHECK
// mtd1 answers the window's CRC, and the slot has its trailer, written
// through the erased block behind the file system, which is erased again.
TEST_F(FtpPeers, CheckOfASlotWithItsFileSystemRightBehindTheKernelWritesItsTrailer) {
    constexpr uint32_t SLOT = 0xB00000, FS_LENGTH = 3000;
    constexpr uint32_t PAGE = olm::sim::NandChip::PAGE_SIZE, BLOCK = olm::sim::NandChip::BLOCK_SIZE;
    Bytes slot = plain_kernel::image(0x80208000, Bytes(5000, 0x42), 0x80208000);
    const uint32_t fs = uint32_t(slot.size()) + 8;
    slot.resize(fs, 0xFF);
    for (uint32_t i = 0; i < FS_LENGTH; i++)
        slot.push_back(uint8_t(i * 11 + 3));
    const uint8_t header[12] = {'h', 's', 'q', 's', 0, 0, 0, 0, FS_LENGTH & 0xFF, FS_LENGTH >> 8};
    std::copy(header, header + sizeof header, slot.begin() + fs);
    slot.resize((slot.size() + PAGE - 1) / PAGE * PAGE, 0xFF);
    prepare({});
    with_chip(false, [&](olm::sim::NandChip &) {
        ASSERT_EQ(olm::nand_write(SLOT, slot.data(), uint32_t(slot.size())), int(slot.size()));
    });
    start();
    expect_ok(peer("check", {chip_path, "mtd1", "0xB00000", "0xF00000"}),
              {"CHECK mtd1 gives the window CRC"});
    sim->stop();
    Bytes want = slot;
    const uint32_t trailer[2] = {0xC453DE23u,
                                 olm::crc32_range(slot.data() + fs, slot.data() + fs + FS_LENGTH)};
    for (int i = 0; i < 8; i++)
        want[fs - 8 + i] = uint8_t(trailer[i / 4] >> (8 * (i % 4)));
    EXPECT_EQ(flash(SLOT, uint32_t(slot.size())), want);
    EXPECT_EQ(flash(SLOT + BLOCK, BLOCK), Bytes(BLOCK, 0xFF)) << "the spare erased again";
}

TEST_F(FtpPeers, UpdateImageIsWrittenOnceRefusedWhenItWritesNothingAndConfigRecordsAppend) {
    config_area::Block block;
    block.ram_size = 0x08400000; // little RAM above the loader: a short memory test
    prepare({}, false, &block);
    start();
    const fit_images::Image olm{"olm@1", 0x30000, OLM_COPY0_BASE};
    const std::string image = write_file("update.itb", fit_images::make({olm}, dir));
    auto r = peer("update_twice", {image, chip_path});
    expect_ok(r, {"mtd2+ 150", "mtd2+ written 226",
                  "second STOR mtd2+ without a data connection 425", "flash unchanged"});
    const Bytes data = fit_images::data_of(olm);
    EXPECT_EQ(flash(OLM_COPY0_BASE, uint32_t(data.size())), data);
    const std::string none =
        write_file("none.itb", fit_images::make({{"sbl@1", 100, 0x0, "none"}}, dir, "none"));
    expect_ok(peer("update_refused", {none, chip_path}),
              {"mtd2+ writing nothing 553", "flash unchanged"});
    Bytes record = {0x01, 0x03, 0x00, 0x0E};
    for (char c : std::string("uploaded conf"))
        record.push_back(uint8_t(c));
    record.push_back(0);
    expect_ok(peer("config", {write_file("record.bin", record), "226 Transfer complete"}),
              {"mtd2c 226 Transfer complete"});
    expect_ok(peer("config", {write_file("record.bin", record), "501 store failed"}),
              {"mtd2c 501 store failed"});
    expect_ok(peer("memtest"), {"TEST memtest"});
}

// curl uploads of record streams through a lossy link: each one either
// stores every record whole, or curl reports it failed; a record is never
// cut, and a failed upload leaves each record as it was or wholly new.
TEST_F(FtpPeers, CurlUploadsOverALossyLinkAreWholeOrReportedFailed) {
    constexpr int RECORDS = 10;
    auto value = [](int run, int i) {
        return "run " + std::to_string(run) + " record " + std::to_string(i) + " " +
               std::string(200 + 37 * i, char('a' + run));
    };
    prepare({});
    for (int run = 1; run <= 3; run++) {
        SCOPED_TRACE(run);
        std::vector<std::pair<uint16_t, std::string>> items;
        for (int i = 0; i < RECORDS; i++)
            items.push_back({uint16_t(0x200 + i), with_nul(value(run, i))});
        const std::string file = write_file("lossy.bin", stream(items));
        start({"--net-impair=loss=10,seed=" + std::to_string(run * 7)});
        const auto r = sh("curl -sS --disable-epsv --max-time 120 -Q 'MEDIA FLSH' -T " + file +
                          " " + url("mtd1-"));
        sim->stop();
        sim.reset();
        for (int i = 0; i < RECORDS; i++) {
            const std::string got = stored(("bb" + std::to_string(i)).c_str());
            if (r.status == 0) {
                EXPECT_EQ(got, value(run, i)) << "curl reported success";
            } else {
                bool whole = got == value(run, i) || got == "<unset>";
                for (int before = 1; before < run; before++)
                    whole = whole || got == value(before, i);
                EXPECT_TRUE(whole) << got;
            }
        }
    }
}

// A store upload whose data connection (a hand-made peer) loses its middle
// segment and ends with a FIN alone: the loader acknowledges no byte past the
// gap and says nothing; the gap filled, every record is stored and "226"
// follows; never filled (a reset at the gap), "426" and the records behind
// the gap are not written.
TEST_F(FtpPeers, StoreUploadWithALostMiddleSegmentIsCompleteOnlyOnceEveryByteCame) {
    for (const std::string fill : {"filled", "cut"}) {
        SCOPED_TRACE(fill);
        prepare({});
        start();
        const std::string last = fill == "filled" ? "226 once every byte came" : "cut upload 426";
        expect_ok(peer("stor_gap", {olm::default_mac_text.text, fill}),
                  {"STOR 150", "ack stays at the gap", "no reply while the gap is open", last,
                   "session goes on"});
        sim->stop();
        sim.reset();
        EXPECT_EQ(stored("bb0"), "gap record 0 " + fill);
        EXPECT_EQ(stored("bb1"), fill == "filled" ? "gap record 1 filled" : "<unset>");
        EXPECT_EQ(stored("bb2"), fill == "filled" ? "gap record 2 filled" : "<unset>");
    }
}

TEST_F(FtpPeers, StorToAFlashRowWithoutADataConnectionTouchesNothing) {
    start();
    std::vector<std::string> checks = {"linux_fs_start kept", "chip unchanged"};
    for (const char *target : {"mtdnand", "mtd1"})
        for (const char *after : {"", "after PASV "})
            for (const char *end : {" 425", " next line answered"})
                checks.push_back(std::string("STOR ") + target + " " + after +
                                 "without a data connection" + end);
    expect_ok(peer("stor_without_data", {chip_path}), checks);
}

// SYNs that never complete, from one host again every second, from hosts
// and ports rotating at 10/s, and 300 of one host to the same port: a real
// client logs in within 10 s meanwhile, and the free buffers never come down
// to the receive reserve.
TEST_F(FtpPeers, SynsThatNeverCompleteKeepNoClientFromTheLogin) {
    for (const std::string mode : {"repeat", "rotate", "burst"}) {
        SCOPED_TRACE(mode);
        start({}, true);
        auto p = spawn("syn_flood", {olm::default_mac_text.text, mode});
        step_until(p, "logging in", 600000);
        const unsigned login_ms = step_until(p, " SYNs: login", 600000);
        EXPECT_LT(login_ms, 10000u) << "logged in within 10 s of the loader's clock";
        step_until(p, "done", 600000);
        EXPECT_EQ(p.wait(), 0) << p.errors();
        const std::string out = p.output();
        EXPECT_NE(out.find(mode + " SYNs: login ok"), std::string::npos) << out << sim->output();
        const std::string reply = sim->query();
        unsigned lowest = 0;
        const size_t at = reply.find(" lowest ");
        ASSERT_NE(at, std::string::npos) << reply;
        lowest = unsigned(std::stoul(reply.substr(at + 8)));
        EXPECT_GT(lowest, unsigned(olm::MSG_RECEIVE_RESERVE)) << reply;
        sim->stop();
        sim.reset();
    }
}

// A client that vanishes (its address gone from the wire) half-way through
// an upload or idle holds the service no longer than the keep-alive bound on
// the loader's clock: then the next client is served, and with no session
// left the autoload is armed again.
TEST_F(FtpPeers, VanishedClientsLeaveTheServiceWithinTheKeepAliveBound) {
    constexpr unsigned BOUND =
        olm::TCP_KEEPALIVE_IDLE_MS + olm::TCP_KEEPALIVE_PROBES * olm::TCP_KEEPALIVE_INTERVAL_MS;
    for (const std::string when : {"idle", "upload"}) {
        SCOPED_TRACE(when);
        if (when == "idle")
            prepare({{"autoload", "yes"}}, true);
        else
            prepare({});
        start({}, true);
        auto gone = spawn("vanish", {when});
        step_until(gone, "vanished", 20000);
        ASSERT_NE(gone.output().find("vanished"), std::string::npos)
            << gone.output() << gone.errors();
        EXPECT_EQ(gone.output().find("FAIL"), std::string::npos) << gone.output();
        auto next = spawn("next", {"line"});
        const unsigned silent_ms = console_after("<tcp peer silent>", BOUND + 5000);
        EXPECT_LE(silent_ms, BOUND + 1000) << sim->output();
        // The cut upload and the control connection both ended.
        if (when == "upload")
            console_after("<tcp peer silent>\r\n<tcp peer silent>", 2000);
        // The next client is served: after a vanished idle client, before the
        // autoload armed again at its end runs out. The clock moves 1 ms a
        // step (a reply waits 5 ms for the delayed acknowledgement) until the
        // peer has closed its socket: the session's end (and the autoload
        // armed again) follows within a few steps whatever the host's load.
        ASSERT_TRUE(next.write("\n"));
        const unsigned served_ms = step_until(next, "next client served", 20000, 1);
        step_until(next, "next client closed", 20000, 1);
        EXPECT_EQ(next.wait(), 0);
        EXPECT_NE(next.output().find("next client served ok"), std::string::npos)
            << next.output() << sim->output();
        if (when == "idle") {
            EXPECT_LT(served_ms, olm::AUTOBOOT_DELAY_MS);
            EXPECT_EQ(sim->errors().find(STARTED), std::string::npos) << sim->errors();
            // Its session held the autoload back; at its end (its close on
            // the loader's side comes a little after the peer's exit) the
            // autoload is armed again: not before its 10 s, then the kernel
            // starts.
            console_after("kernel entered", olm::AUTOBOOT_DELAY_MS - 500);
            EXPECT_NE(sim->query(), "") << "started before the autoload's 10 s";
            sim->advance(2000);
            EXPECT_EQ(sim->exit_status(), 66) << sim->output();
        }
        gone.close_input();
        gone.wait();
        sim.reset();
    }
}

// A live client keeps its session while it sends a command line, or moves
// a transfer's data, within the idle bound (its kernel answers the
// keep-alive probes meanwhile); past the bound the session is closed with
// "421" (a stalled upload is cut with "426" and the session closed only as
// idle, a bound later), and so is one without a
// login past the login bound whatever bytes it sends. Then the next client
// is served. The bounds count from the last line or data byte (`from_last`)
// or from the greeting.
TEST_F(FtpPeers, IdleClientKeepsItsSessionWithinTheIdleBoundAndNotBeyond) {
    const struct {
        const char *what;
        const char *mode;
        unsigned every_ms, steps;
        bool from_last;
        unsigned bound_ms;
        const char *console;
        std::vector<std::string> said;
    } rows[] = {
        {"SYST after 100 s, then silence",
         "idle",
         100000,
         1,
         true,
         olm::FTP_IDLE_MS,
         "<ftp session idle>",
         {"421 Idle timeout"}},
        {"STOR, data after 100 s, then silence",
         "stor",
         100000,
         1,
         true,
         2 * olm::FTP_IDLE_MS,
         "<ftp session idle>",
         {"426 Data connection closed", "421 Idle timeout"}},
        {"one byte every 50 s after login, no line",
         "trickle",
         50000,
         2,
         false,
         olm::FTP_IDLE_MS,
         "<ftp session idle>",
         {"421 Idle timeout"}},
        {"one byte every 10 s before login",
         "nologin",
         10000,
         2,
         false,
         olm::FTP_LOGIN_MS,
         "<ftp login timeout>",
         {"421 Login timeout"}},
        {"no login",
         "nologin",
         0,
         0,
         false,
         olm::FTP_LOGIN_MS,
         "<ftp login timeout>",
         {"421 Login timeout"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        start({}, true);
        auto idle = spawn("idle", {row.mode});
        step_until(idle, "idle client ready", 20000);
        ASSERT_NE(idle.output().find("idle client ready"), std::string::npos)
            << idle.output() << idle.errors();
        // The clock in 100 ms steps with 5 ms of real time each, for the
        // peer's kernel to answer the keep-alive probes (every 5 s of the
        // loader's clock: 250 ms of real time).
        auto slow = [&](unsigned limit_ms, const std::string &until) {
            unsigned ms = 0;
            for (;
                 ms < limit_ms && (until.empty() || sim->output().find(until) == std::string::npos);
                 ms += 100) {
                sim->advance(100);
                idle.wait_for("<never>", testproc::milliseconds(5));
                if (!until.empty())
                    sim->query();
            }
            return ms;
        };
        unsigned elapsed = 0;
        for (unsigned i = 1; i <= row.steps; i++) {
            elapsed += slow(row.every_ms, "");
            if (elapsed < row.bound_ms) {
                EXPECT_EQ(sim->output().find(row.console), std::string::npos)
                    << "cut within the bound\n"
                    << sim->output();
            }
            ASSERT_TRUE(idle.write("\n"));
            const std::string done = "idle client step " + std::to_string(i) + " ";
            elapsed += step_until(idle, done, 20000);
            EXPECT_NE(idle.output().find(done), std::string::npos) << idle.output();
            if (row.from_last)
                elapsed = 0;
        }
        idle.close_input();
        elapsed += slow(row.bound_ms + olm::FTP_IDLE_MS, row.console);
        EXPECT_NE(sim->output().find(row.console), std::string::npos) << sim->output();
        EXPECT_GE(elapsed + 1000, row.bound_ms) << sim->output();
        // Each bound the row waits out (the stalled upload's cut, then the
        // session's idle end) adds its steps' lag.
        EXPECT_LE(elapsed, row.bound_ms + 3000 * ((row.bound_ms - 1) / olm::FTP_IDLE_MS + 1))
            << sim->output();
        step_until(idle, "idle session closed", 20000);
        EXPECT_EQ(idle.wait(), 0) << idle.errors();
        const std::string out = idle.output();
        size_t at = 0;
        for (const std::string &text : row.said) {
            at = out.find("idle session said: " + text, at);
            EXPECT_NE(at, std::string::npos) << text << "\n" << out;
        }
        EXPECT_NE(out.find("idle session closed ok"), std::string::npos) << out;
        auto next = spawn("next");
        step_until(next, "<exit>", 20000);
        EXPECT_EQ(next.wait(), 0);
        EXPECT_NE(next.output().find("next client served ok"), std::string::npos)
            << next.output() << sim->output();
        sim->stop();
        sim.reset();
    }
}

} // namespace
