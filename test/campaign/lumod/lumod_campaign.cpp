// lumod against random client behaviours from several hosts at once: bursts
// on bound connections, idle and half-sent connections, slow readers,
// vanishing clients, waiting connections and control floods, with the loop's
// clock stepped between them, on devices of a threaded test plug-in, one that
// answers at once and the generic plug-in (on the simulated usbfs), and new
// reservations at any point. After every step a legitimate device client and
// a control request are answered within 5 s, lumoctl and a UPnP action within
// 20 s, and the daemon's memory and descriptors stay bounded; at the end a new
// reservation is served and SIGTERM ends the daemon within 5 s.
//
// Each sequence runs in a mount namespace of its own with fresh tmpfs over
// "/var" and the plug-in folder, so sequences run side by side.
#include <campaign/campaign.h>
#include <daemon_fixture.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_device.h"

namespace {

using campaign::Json;
using campaign::Rng;
using campaign::Verdict;
using namespace lumotest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Unbound connections (128 in all), the bound ones and control clients.
constexpr size_t kExtraDescriptors = 128 + 16;

// The hostile hosts, 127.0.0.10 on; the legitimate client is 127.0.0.2.
constexpr int kHosts = 6;
std::string host(int n) { return numbered("127.0.0.", 10 + n); }

// Devices bound to hostile clients: a threaded test plug-in, one that
// answers at once and the generic plug-in.
constexpr int kHostile = 3;
constexpr int kGeneric = 2;
const char kGenericFile[] = "libremusb.so";
const char kModels[] = "/var/usbfs.models";
std::string hostile_path(int d) { return numbered("/proc/bus/usb/002/00", d); }

Json generate(uint64_t seed) {
    Rng rng(seed);
    Json steps = Json::array();
    const int n = static_cast<int>(rng.range(4, 10));
    for (int i = 0; i < n; ++i) {
        Json s;
        switch (rng.below(10)) {
        case 0:
            s = {{"op", "burst"},
                 {"dev", rng.below(kHostile)},
                 {"kind", rng.pick({"bulkin", "nop", "short"})},
                 {"count", rng.range(1000, 300000)}};
            break;
        case 1: s = {{"op", "idle"}, {"host", rng.below(kHosts)}, {"n", rng.range(1, 40)}}; break;
        case 2:
            s = {{"op", "half"}, {"host", rng.below(kHosts)}, {"bytes", rng.range(1, 11)}};
            break;
        case 3:
            s = {{"op", "slowread"}, {"dev", rng.below(kHostile)}, {"requests", rng.range(1, 16)}};
            break;
        case 4: s = {{"op", "vanish"}, {"dev", rng.below(kHostile)}}; break;
        case 5:
            s = {{"op", "waiting"}, {"host", rng.below(kHosts)}, {"n", rng.range(1, 24)}};
            break;
        case 6: s = {{"op", "ctlflood"}, {"count", rng.range(1000, 400000)}}; break;
        case 7: s = {{"op", "step"}, {"ms", rng.pick({1000, 10000, 60000, 300000})}}; break;
        case 8: s = {{"op", "connect"}}; break;
        default:
            s = {{"op", "halfframe"}, {"dev", rng.below(kHostile)}, {"bytes", rng.range(1, 12)}};
            break;
        }
        steps.push_back(s);
    }
    return steps;
}

std::vector<Json> simplify(const Json &step) {
    std::vector<Json> out;
    for (const char *key : {"count", "n", "requests", "bytes", "ms"}) {
        if (!step.contains(key))
            continue;
        long v = step[key].get<long>();
        if (v > 1) {
            Json s = step;
            s[key] = v / 2;
            out.push_back(s);
        }
    }
    if (step.value("kind", "") != "nop" && step.contains("kind")) {
        Json s = step;
        s["kind"] = "nop";
        out.push_back(s);
    }
    return out;
}

// The daemon with its UPnP server, clients and devices, as the process tests
// have them.
struct Rig : DaemonTest {
    void TestBody() override {}
    using DaemonTest::ask;
    using DaemonTest::daemon;
    using DaemonTest::open_device;
    using DaemonTest::peers;
    using DaemonTest::SetUp;
    using DaemonTest::start_device;
    using DaemonTest::start_library;
    using DaemonTest::TearDown;
    using DaemonTest::upnp;
    using DaemonTest::wait_bound;
};

class Run {
public:
    Verdict go(const Json &steps) {
        std::string why;
        if (!campaign::private_tmpfs({"/var", LUMOTEST_PLUGIN_FOLDER}, "mode=0755", &why))
            return Verdict::fail(why);
        World().SetUp();
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::copy_file(REMUSB_PLUGIN, std::string(LUMOTEST_PLUGIN_FOLDER) + "/" + kGenericFile, ec);
        std::ofstream(kModels) << remusb_test::models_text(hostile_path(kGeneric),
                                                           remusb_test::standard_model());
        // Only the daemon gets the simulated usbfs.
        rig_.daemon.env = {{"LD_PRELOAD", USBFS_PRELOAD},
                           {"USBFS_SIM_MODELS", kModels},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
        rig_.SetUp();
        if (failed())
            return Verdict::fail("the daemon did not come up");
        legit_ = rig_.start_device("instant", "/proc/bus/usb/001/002");
        free_ = rig_.start_device("instant", "/proc/bus/usb/001/003");
        hostile_[0] = rig_.start_device("delayed", hostile_path(0));
        hostile_[1] = rig_.start_device("instant", hostile_path(1));
        hostile_[kGeneric] = rig_.start_library(kGenericFile, hostile_path(kGeneric));
        if (!legit_ || !free_ || !hostile_[0] || !hostile_[1] || !hostile_[kGeneric])
            return Verdict::fail("the devices did not start");
        if (!rig_.open_device("legit", "127.0.0.2", legit_))
            return Verdict::fail("the legitimate client was not bound");
        for (int d = 0; d < kHostile; ++d)
            if (!reopen(d))
                return Verdict::fail("a hostile client was not bound");
        base_ = descriptors_of(rig_.daemon.pid()).size();
        Verdict v = campaign::each_step(
            steps, [this](const Json &s) { return act(s); }, [this] { return check(); });
        return v.ok ? finish() : v;
    }

private:
    Rig rig_;
    uint16_t legit_ = 0, free_ = 0, hostile_[kHostile] = {};
    bool bound_[kHostile] = {};
    int serial_ = 0, tag_ = 1;
    size_t base_ = 0;

    static bool failed() {
        return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
    }

    std::string name(const char *prefix) { return numbered(prefix, ++serial_); }
    std::string client(int d) { return numbered("hostile", d); }

    // The hostile client of device d, bound again after it was closed.
    bool reopen(int d) {
        if (bound_[d])
            return true;
        rig_.peers.close(client(d));
        bound_[d] = rig_.open_device(client(d), numbered("127.0.0.", 3 + d), hostile_[d], 4096);
        if (bound_[d] && d == kGeneric) {
            // Its endpoints come with configuration 1.
            auto r = rig_.peers.send(client(d), msg(0x0305, 1, 0, {1})) ? rig_.peers.recv(client(d))
                                                                        : std::nullopt;
            bound_[d] = r && r->status == 0;
        }
        return bound_[d];
    }

    std::string act(const Json &s) {
        const std::string op = s.at("op");
        Peers &p = rig_.peers;
        if (op == "burst" || op == "slowread" || op == "vanish" || op == "halfframe") {
            int d = s.at("dev").get<int>();
            // A device whose client was closed by the daemon: bound again.
            if (!bound_[d] || p.hung_up(client(d), 0)) {
                bound_[d] = false;
                if (!reopen(d))
                    return "a device whose client went could not be bound again";
            }
            if (op == "burst") {
                const std::string kind = s.at("kind");
                Bytes m = kind == "bulkin" ? bulk_in(9, 0x81, 1)
                          : kind == "nop"  ? msg(0x0304, 9, 0)
                                           : msg(0x0403, 9, 0); // too short
                if (p.cmd("burst " + client(d) + " " + hex(m) + " " +
                          std::to_string(s.at("count").get<long>())) != "ok")
                    return "the burst did not start";
            } else if (op == "slowread") {
                for (int i = 0; i < s.at("requests").get<int>(); ++i)
                    p.send(client(d), bulk_in(static_cast<uint16_t>(tag_++), 0x81, 1u << 20));
            } else if (op == "vanish") {
                p.close(client(d));
                bound_[d] = false;
            } else {
                // A header that promises more than is sent.
                Bytes m = msg_len(200, 0x0402, 5, {0x02});
                m.resize(std::min<size_t>(m.size(), s.at("bytes").get<size_t>()));
                p.send(client(d), m);
            }
        } else if (op == "idle" || op == "waiting" || op == "half") {
            const int h = s.at("host").get<int>();
            const std::string n = name("c");
            const long count = op == "half" ? 1 : s.at("n").get<long>();
            p.cmd("idle " + n + "_ " + host(h) + " " + std::to_string(count));
            Bytes open = open_request(1);
            if (op == "half")
                open.resize(s.at("bytes").get<size_t>());
            if (op != "idle")
                for (long i = 0; i < count; ++i)
                    p.send(numbered(n + "_", i), open);
        } else if (op == "ctlflood") {
            const std::string n = name("ctl");
            if (!p.unix_client(n, 4096))
                return "a control client could not connect";
            p.cmd("burst " + n + " " + hex(msg(0x0101, 1, 0)) + " " +
                  std::to_string(s.at("count").get<long>()));
        } else if (op == "connect") {
            // A reservation made now, served beside whatever goes on, and given
            // back for the next one.
            const std::string n = name("conn");
            std::string what = within("a reservation", kToolBound, [&] {
                return rig_.open_device(n, numbered("127.0.0.", 40 + serial_ % 100), free_);
            });
            if (!what.empty())
                return what;
            p.close(n);
            if (!rig_.wait_bound(free_, false))
                return "a reservation's device stayed bound after its client went";
        } else if (op == "step") {
            // A burst that a threaded plug-in serves at its own pace keeps the
            // daemon at work for minutes: then the clock moves on while it
            // works, as a real one would (the checks after the step still hold
            // it to its bounds).
            settle(milliseconds(5000));
            step_clock(milliseconds(s.at("ms").get<long>()));
            settle(milliseconds(5000));
        } else {
            throw std::invalid_argument("unknown op " + op);
        }
        return "";
    }

    template <typename F>
    static std::string within(const char *what, Clock::duration bound, F served) {
        auto t0 = Clock::now();
        bool ok = served();
        auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
        if (!ok)
            return std::string(what) + " was not served (" + std::to_string(ms) + " ms)";
        // The figures behind the bounds: each answer's time, when asked for.
        if (const char *f = std::getenv("LUMOD_TIMES"))
            if (FILE *o = std::fopen(f, "a")) {
                std::fprintf(o, "%s %lld\n", what, static_cast<long long>(ms));
                std::fclose(o);
            }
        if (Clock::now() - t0 > bound)
            return std::string(what) + " was served only after " + std::to_string(ms) + " ms";
        return "";
    }

    std::string check() {
        const pid_t pid = rig_.daemon.pid();
        std::string what = within("lumoctl", kToolBound, [] {
            auto ctl = run_lumoctl({"-a"});
            return ctl.status == 0 && ctl.out.find("LUMO Device List (c=") != std::string::npos;
        });
        if (what.empty())
            what = within("the legitimate client", kAnswerBound, [&] {
                const uint16_t tag = static_cast<uint16_t>(tag_++);
                auto r = rig_.peers.send("legit", get_device_descriptor(tag))
                             ? rig_.peers.recv("legit", 5000)
                             : std::nullopt;
                return r && r->tag == tag && r->length == 9 + 18;
            });
        if (what.empty())
            what = within("a control request", kAnswerBound, [&] {
                auto r = rig_.ask(control16(0x0201, 1, legit_));
                return r && r->status == 0 && r->body.size() == 3 && r->body[2] != 0;
            });
        if (what.empty())
            what = within("a UPnP action", kToolBound, [&] {
                auto a = rig_.upnp.action("127.0.0.9", "GetDeviceByHandle",
                                          {"NewDeviceHandle=" + std::to_string(legit_)});
                return a.result == 0;
            });
        if (!what.empty())
            return what;
        if (long kib = resident_kib(pid); kib >= kResidentBoundKiB)
            return "resident memory " + std::to_string(kib) + " KiB";
        if (size_t n = descriptors_of(pid).size(); n > base_ + kExtraDescriptors)
            return std::to_string(n) + " descriptors, " + std::to_string(base_) + " at the start";
        return "";
    }

    Verdict finish() {
        std::string what = within("a new reservation", kToolBound,
                                  [&] { return rig_.open_device("late", "127.0.0.30", free_); });
        if (!what.empty())
            return Verdict::fail(what);
        auto t0 = Clock::now();
        rig_.daemon.signal(SIGTERM);
        int rc = rig_.daemon.wait(milliseconds(5000));
        if (rc != 0)
            return Verdict::fail("SIGTERM: the daemon ended with " + std::to_string(rc));
        if (Clock::now() - t0 > std::chrono::seconds(5))
            return Verdict::fail("SIGTERM: the daemon ran on past 5 s");
        if (failed())
            return Verdict::fail("a check of the rig failed (see the run's output)");
        return Verdict::pass();
    }
};

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    campaign::Area area;
    area.name = "lumod";
    area.generate = generate;
    area.run = [](const Json &steps) { return Run().go(steps); };
    area.simplify = simplify;
    area.timeout_s = 180;
    return campaign::main(area, argc, argv);
}
