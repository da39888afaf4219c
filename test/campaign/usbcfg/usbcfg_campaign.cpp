// usb.cfg saves in random sequences: the file as a regular file, a link in
// its folder, a link to another file system and a file mounted over it;
// writers one at a time and several at once, writers killed mid-save, full
// file systems and locks planted of every kind. After every step the file
// loads and holds a state some writer was told was saved, or the state
// before (a killed writer's may be either): no confirmed update is lost. At
// the end, with room again, a save succeeds: no planted lock stops saves for
// good.
//
// Each sequence runs in a mount namespace of its own with fresh small tmpfs,
// so sequences run side by side.
#include <campaign/campaign.h>
#include <portconf/portconf.h>
#include <testproc/process.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

using campaign::Json;
using campaign::Rng;
using campaign::Verdict;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char *kCfg = "/var/flash/usb.cfg";
const char kVictim[] = "/var/tmp/victim";
constexpr const char *kForms[] = {"file", "link", "far-link", "mounted"};
constexpr const char *kPlants[] = {"empty-folder", "full-folder", "others-file", "others-open",
                                   "pipe",         "link",        "dangling"};

Json generate(uint64_t seed) {
    Rng rng(seed);
    Json steps = Json::array();
    steps.push_back({{"op", "form"}, {"form", rng.pick(kForms)}});
    const int n = static_cast<int>(rng.range(3, 12));
    for (int i = 0; i < n; ++i) {
        switch (rng.below(6)) {
        case 0:
        case 1: steps.push_back({{"op", "write"}, {"n", rng.range(1, 3)}}); break;
        case 2: steps.push_back({{"op", "kill"}, {"us", rng.range(0, 20000)}}); break;
        case 3: steps.push_back({{"op", "fill"}}); break;
        case 4: steps.push_back({{"op", "free"}}); break;
        default: steps.push_back({{"op", "plant"}, {"kind", rng.pick(kPlants)}}); break;
        }
    }
    return steps;
}

std::vector<Json> simplify(const Json &step) {
    std::vector<Json> out;
    if (step.at("op") == "write" && step.at("n").get<int>() > 1)
        out.push_back({{"op", "write"}, {"n", 1}});
    if (step.at("op") == "kill" && step.at("us").get<long>() > 0)
        out.push_back({{"op", "kill"}, {"us", step.at("us").get<long>() / 2}});
    if (step.at("op") == "form" && step.at("form") != "file")
        out.push_back({{"op", "form"}, {"form", "file"}});
    return out;
}

class Run {
public:
    Verdict go(const Json &steps) {
        std::string why;
        if (!campaign::private_tmpfs({"/var/flash", "/var/tmp", "/etc/default"},
                                     "size=256k,mode=0755", &why))
            return Verdict::fail(why);
        // Written while there is room: a planted link that leads to it later
        // may be planted on a full file system.
        std::ofstream(kVictim) << "victim\n";
        Verdict v = campaign::each_step(
            with_form(steps), [this](const Json &s) { return act(s); }, [this] { return check(); });
        if (!v.ok)
            return v;
        // With room again, whatever was planted, the next save goes through.
        free_room();
        if (save("LAST") != 0)
            return Verdict::fail("with room again the save was refused: a lock blocks for good");
        allowed_ = {"LAST"};
        std::string what = check();
        return what.empty() ? Verdict::pass() : Verdict::fail("at the end: " + what);
    }

private:
    std::string target_ = kCfg; // where the text really lies
    std::set<std::string> allowed_; // states the file may hold now
    std::vector<std::string> fillers_;
    int serial_ = 0;

    std::string group() { return "W" + std::to_string(++serial_); }

    // Every sequence starts from a saved file: one whose form step the
    // shrinker dropped starts from the plain one, so what it shrinks to still
    // fails for what the drawn sequence did, not for a file never written.
    static Json with_form(const Json &steps) {
        if (!steps.empty() && steps[0].at("op") == "form")
            return steps;
        Json all = Json::array();
        all.push_back(Json{{"op", "form"}, {"form", "file"}});
        for (const Json &s : steps)
            all.push_back(s);
        return all;
    }

    static int save(const std::string &group) {
        return testproc::run({PORTCONF_SAVER_PATH, kCfg, group}, testproc::Errors::Merged,
                             std::nullopt, milliseconds(60000))
            .status;
    }

    void free_room() {
        for (const std::string &f : fillers_)
            fs::remove(f);
        fillers_.clear();
    }

    std::string act(const Json &s) {
        const std::string op = s.at("op");
        if (op == "form") {
            const std::string form = s.at("form");
            if (form == "link" || form == "far-link") {
                std::string dir = form == "link" ? "/var/flash/real" : "/var/tmp/real";
                fs::create_directories(dir);
                target_ = dir + "/usb.cfg";
                fs::create_symlink(target_, kCfg);
            } else if (form == "mounted") {
                target_ = "/var/tmp/mounted.cfg";
                std::ofstream(target_).flush();
                std::ofstream(kCfg).flush();
                if (mount(target_.c_str(), kCfg, nullptr, MS_BIND, nullptr) != 0)
                    return "cannot mount a file over usb.cfg";
            }
            if (save("INIT") != 0)
                return "the first save was refused";
            allowed_ = {"INIT"};
        } else if (op == "write") {
            std::vector<std::string> groups;
            std::vector<std::unique_ptr<testproc::Process>> savers;
            for (int i = 0; i < s.at("n").get<int>(); ++i) {
                groups.push_back(group());
                savers.push_back(std::make_unique<testproc::Process>(
                    testproc::Process::spawn({PORTCONF_SAVER_PATH, kCfg, groups.back()})));
            }
            std::set<std::string> confirmed;
            for (size_t i = 0; i < savers.size(); ++i)
                if (savers[i]->wait(milliseconds(60000)) == 0)
                    confirmed.insert(groups[i]);
            if (!confirmed.empty())
                allowed_ = confirmed;
        } else if (op == "kill") {
            std::string g = group();
            auto saver = testproc::Process::spawn({PORTCONF_SAVER_PATH, kCfg, g});
            std::this_thread::sleep_for(std::chrono::microseconds(s.at("us").get<long>()));
            saver.signal(SIGKILL);
            if (saver.wait(milliseconds(60000)) == 0)
                allowed_ = {g}; // it ended before the kill
            else
                allowed_.insert(g);
        } else if (op == "fill") {
            for (const std::string &dir :
                 {std::string("/var/flash"), fs::path(target_).parent_path().string()}) {
                std::string f = dir + "/filler" + std::to_string(fillers_.size());
                std::ofstream out(f, std::ios::binary);
                std::string block(4096, 'x');
                while (out.write(block.data(), block.size()))
                    out.flush();
                fillers_.push_back(f);
            }
        } else if (op == "free") {
            free_room();
        } else if (op == "plant") {
            const std::string kind = s.at("kind");
            for (const std::string &lock : {std::string(kCfg) + ".lock", target_ + ".lock"}) {
                if (fs::exists(fs::symlink_status(lock)) &&
                    !fs::is_directory(fs::symlink_status(lock)))
                    fs::remove(lock);
                if (fs::is_directory(fs::symlink_status(lock)))
                    fs::remove_all(lock);
                if (kind == "empty-folder" || kind == "full-folder") {
                    fs::create_directory(lock);
                    if (kind == "full-folder")
                        std::ofstream(lock + "/held") << "held\n";
                } else if (kind == "others-file" || kind == "others-open") {
                    std::ofstream(lock).flush();
                    if (chown(lock.c_str(), 65534, 65534) != 0 ||
                        chmod(lock.c_str(), kind == "others-open" ? 0666 : 0600) != 0)
                        return "cannot plant " + kind;
                } else if (kind == "pipe") {
                    mkfifo(lock.c_str(), 0666);
                } else if (kind == "link") {
                    fs::create_symlink(kVictim, lock);
                } else {
                    fs::create_symlink("/var/tmp/nothing", lock);
                }
            }
        } else {
            throw std::invalid_argument("unknown op " + op);
        }
        std::error_code ec;
        if (fs::file_size(kVictim, ec) != 7)
            return "a file a planted link led to was written";
        return "";
    }

    std::string check() {
        PORTCONF_root root{};
        int rc = PORTCONF_varload(kCfg, &root);
        std::string group = root.usbhost && root.usbhost->samba_server_workgroup
                                ? root.usbhost->samba_server_workgroup
                                : "-";
        PORTCONF_varfree(&root);
        if ((rc & 0xFFFF) != 0)
            return "the file does not load (" + std::to_string(rc) + ")";
        if (!allowed_.count(group)) {
            std::string may;
            for (const std::string &g : allowed_)
                may += " " + g;
            return "the file holds " + group + ", not one of" + may;
        }
        allowed_ = {group};
        return "";
    }
};

} // namespace

int main(int argc, char **argv) {
    campaign::Area area;
    area.name = "usbcfg";
    area.generate = generate;
    area.run = [](const Json &steps) { return Run().go(steps); };
    area.simplify = simplify;
    area.timeout_s = 300;
    return campaign::main(area, argc, argv);
}
