/*
 * Runs an area's campaign from the command line: prints one seed's sequence, replays saved
 * sequence files, or runs a list of seeds several at a time and then shrinks the failing ones.
 * Each run happens in a forked child in its own process group. The child sends a JSON verdict back
 * over a pipe and writes its output to a log. The parent polls the pipes against per-child
 * deadlines, reaps each child and turns its reply into a Verdict. Failures are saved as JSON
 * objects with area, seed, failure and steps, and read_sequence accepts these on replay.
 */
#include <campaign/campaign.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace campaign {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One sequence running in a child: its verdict comes back over a pipe, its
// own output goes to a log file.
struct Child {
    // -1 until start fills it; the child's pid is also its process group id, so finish signals
    // -pid to reach the whole group.
    pid_t pid = -1;
    // Read end of the verdict pipe; finish closes it and sets it back to -1.
    int fd = -1;
    Clock::time_point deadline;
    // Bytes read so far from the pipe; they are parsed only after end of file, since the verdict
    // can arrive in several reads.
    std::string reply;
    // Set and read only by main's seed loop, to know which seed a finished child ran.
    uint64_t seed = 0;
};

// Writes until the whole text is out, retrying on EINTR and after short writes; on any other error
// or a zero-byte write it stops without reporting.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Forks one run of steps and fills child for wait_any; false, with errno from pipe2 or fork, when
// no child could be started.
bool start(const Area &area, const Json &steps, const std::string &log, Child &child) {
    int p[2];
    // O_CLOEXEC keeps both pipe ends out of programs the run execs, so the parent sees end of file
    // once this child exits, even if its descendants live on.
    if (::pipe2(p, O_CLOEXEC) != 0)
        return false;
    // Flushes stdio before forking so buffered output is not written a second time by the child.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return false;
    }
    if (pid == 0) {
        ::close(p[0]);
        // A group of its own, so that a run past its bound ends with every
        // program it started.
        ::setpgid(0, 0);
        // An empty log path sends the run's stdout and stderr to /dev/null, as run_isolated does.
        int out = ::open(log.empty() ? "/dev/null" : log.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(out);
        }
        Verdict v;
        try {
            // Exceptions from area.run, such as JSON type errors when a step lacks a field, become
            // a failing verdict instead of ending the child with no reply.
            v = area.run(steps);
        } catch (const std::exception &e) {
            v = Verdict::fail(std::string("the sequence does not fit the area: ") + e.what());
        }
        std::fflush(nullptr);
        Json reply = {{"ok", v.ok}, {"what", v.what}};
        // The verdict is sent as one JSON object, for example {"ok":false,"what":"..."}, which
        // finish parses.
        write_all(p[1], reply.dump());
        ::_exit(0);
    }
    ::close(p[1]);
    ::setpgid(pid, pid);
    child.pid = pid;
    child.fd = p[0];
    child.reply.clear();
    // The time bound counts from the fork, not from the first poll.
    child.deadline = Clock::now() + std::chrono::seconds(area.timeout_s);
    return true;
}

// Reaps a child whose pipe ended (or whose bound passed) and turns what it
// said into a verdict.
Verdict finish(const Area &area, Child &child, bool timed_out) {
    // On a timeout the whole group is killed first, so the waitpid below cannot block on a run
    // that is still going.
    if (timed_out)
        ::kill(-child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Whatever the run left behind in its group goes with it.
    ::kill(-child.pid, SIGKILL);
    ::close(child.fd);
    child.fd = -1;
    if (timed_out)
        return Verdict::fail("the sequence did not end within " + std::to_string(area.timeout_s) +
                             " s");
    if (!child.reply.empty()) {
        // Parsed without exceptions: a partial or broken reply becomes a discarded value, is not
        // an object, and falls through to the exit-status checks.
        Json reply = Json::parse(child.reply, nullptr, false);
        if (reply.is_object() && reply.contains("ok"))
            return reply["ok"].get<bool>() ? Verdict::pass()
                                           : Verdict::fail(reply.value("what", std::string()));
    }
    // Reached only when no usable reply came, for example a crash with SIGSEGV gives "the run died
    // of signal 11 before its verdict".
    if (WIFSIGNALED(status))
        return Verdict::fail("the run died of signal " + std::to_string(WTERMSIG(status)) +
                             " before its verdict");
    // The child calls _exit(0) after sending its reply, so status 0 here means the reply was lost
    // or not valid JSON.
    return Verdict::fail("the run ended with status " + std::to_string(WEXITSTATUS(status)) +
                         " before its verdict");
}

// Waits for any of the children; returns the index of one that finished (its
// verdict in `verdict`).
size_t wait_any(const Area &area, std::vector<Child> &children, Verdict &verdict) {
    // Expects at least one child. It loops until one child ends or passes its deadline, and
    // returns that child's index with its verdict already reaped.
    for (;;) {
        std::vector<pollfd> fds;
        auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (size_t i = 0; i < children.size(); ++i) {
            // Deadlines are checked before polling, so a child whose time is up ends as timed out
            // even if its pipe still has data.
            if (now >= children[i].deadline) {
                verdict = finish(area, children[i], true);
                return i;
            }
            next = std::min(next, children[i].deadline);
            // fds is filled in the same order as children, so fds[i] belongs to children[i].
            fds.push_back({children[i].fd, POLLIN, 0});
        }
        // Milliseconds until the nearest deadline, plus one so truncation cannot wake poll just
        // before it: 2.7 ms left gives 2 + 1 = 3. The wait is capped at one second.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, 1000)));
        // A timeout or an interrupted poll just starts the loop over, and the deadline check then
        // catches any child that expired.
        if (n <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t got = ::read(children[i].fd, buf, sizeof buf);
            if (got > 0) {
                children[i].reply.append(buf, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            // A read of 0 (end of file) or an error other than EINTR means the child is done, so
            // it is reaped now.
            verdict = finish(area, children[i], false);
            return i;
        }
    }
}

// Runs one sequence under the area's bound, with its output in log. If start fails, errno still
// holds the pipe2 or fork error.
Verdict run_logged(const Area &area, const Json &steps, const std::string &log) {
    std::vector<Child> one(1);
    if (!start(area, steps, log, one[0]))
        return Verdict::fail(std::string("cannot start a run: ") + std::strerror(errno));
    Verdict v;
    wait_any(area, one, v);
    return v;
}

// Parses a comma list of single seeds and inclusive ranges, appending to seeds: "1-3,7" adds 1, 2,
// 3, 7. Repeated --seeds options add to the same list, and duplicates are kept.
bool parse_seeds(std::string_view spec, std::vector<uint64_t> &seeds) {
    while (!spec.empty()) {
        size_t comma = spec.find(',');
        std::string part(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
        // Only digits and dashes are allowed, which rules out signs, spaces and empty items such
        // as the one in "1,,2".
        if (part.empty() || part.find_first_not_of("0123456789-") != std::string::npos)
            return false;
        size_t dash = part.find('-');
        errno = 0;
        uint64_t a = std::strtoull(part.substr(0, dash).c_str(), nullptr, 10);
        uint64_t b = a;
        if (dash != std::string::npos) {
            if (dash == 0 || dash + 1 == part.size())
                return false;
            b = std::strtoull(part.substr(dash + 1).c_str(), nullptr, 10);
        }
        // ERANGE from strtoull rejects numbers that overflow. A reversed range, or one covering
        // more than ten million seeds, is also refused.
        if (errno || b < a || b - a > 10'000'000)
            return false;
        for (uint64_t s = a; s <= b; ++s)
            seeds.push_back(s);
    }
    // An empty spec leaves seeds empty and returns false.
    return !seeds.empty();
}

// Returns the last `lines` lines of a file, each indented with "    | ". The deque holds at most
// `lines` of them at a time; a missing file yields "".
std::string tail(const std::string &path, size_t lines) {
    std::ifstream in(path);
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(line);
        if (last.size() > lines)
            last.pop_front();
    }
    std::string out;
    for (auto &l : last)
        out += "    | " + l + "\n";
    return out;
}

int usage(const Area &area) {
    std::fprintf(stderr,
                 "usage: campaign_%s --seeds A-B[,C...] [--jobs N] [--no-shrink] [--out DIR]\n"
                 "       campaign_%s --replay FILE|DIR [--out DIR]\n"
                 "       campaign_%s --print SEED\n",
                 area.name.c_str(), area.name.c_str(), area.name.c_str());
    return 2;
}

// Accepts either a bare JSON array of steps or an object whose "steps" is an array, such as the
// files main writes. An object whose "area" names another area is refused, with a reason in why.
bool read_sequence(const fs::path &file, const Area &area, Json &steps, std::string &why) {
    std::ifstream in(file);
    if (!in) {
        why = "cannot read it";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Invalid JSON becomes a discarded value here rather than throwing, and it then fails the
    // object check below.
    Json doc = Json::parse(text.str(), nullptr, false);
    if (doc.is_array()) {
        steps = doc;
        return true;
    }
    if (!doc.is_object() || !doc.contains("steps") || !doc["steps"].is_array()) {
        why = "not a sequence (a JSON array, or an object with \"steps\")";
        return false;
    }
    if (doc.contains("area") && doc["area"] != area.name) {
        why = "a sequence of area " + doc["area"].dump();
        return false;
    }
    steps = doc["steps"];
    return true;
}

} // namespace

// Output goes to /dev/null: start maps an empty log path to it.
Verdict run_isolated(const Area &area, const Json &steps) { return run_logged(area, steps, ""); }

Verdict each_step(const Json &steps, const std::function<std::string(const Json &)> &act,
                  const std::function<std::string()> &check) {
    for (size_t i = 0; i < steps.size(); ++i) {
        // check runs only after an act that reported nothing, so the first message from either one
        // fails the sequence, for example "step 3 ({...}): what".
        std::string what = act(steps[i]);
        if (what.empty())
            what = check();
        if (!what.empty())
            return Verdict::fail("step " + std::to_string(i) + " (" + steps[i].dump() +
                                 "): " + what);
    }
    return Verdict::pass();
}

bool private_tmpfs(std::initializer_list<const char *> folders, const char *options,
                   std::string *why) {
    // Marking / recursively private after unshare stops the tmpfs mounts below from propagating
    // back to the host's namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = "no mount namespace of its own";
        return false;
    }
    // Stops at the first folder that cannot be mounted, and folders mounted before it stay
    // mounted.
    for (const char *folder : folders)
        if (::mount("tmpfs", folder, "tmpfs", 0, options) != 0) {
            *why = std::string("no tmpfs over ") + folder;
            return false;
        }
    return true;
}

Json shrink(const Area &area, Json steps, unsigned tries, Verdict &last) {
    // Each candidate run uses up one try. Once tries reaches zero, every candidate counts as
    // passing, which ends all loops. last takes only failing verdicts, so it always describes the
    // current failure.
    auto fails = [&](const Json &candidate) {
        if (tries == 0)
            return false;
        --tries;
        Verdict v = run_isolated(area, candidate);
        if (!v.ok)
            last = v;
        return !v.ok;
    };
    bool changed = true;
    // Repeats both passes while a pass still removed or simplified something, because one change
    // can make another possible.
    while (changed && tries) {
        changed = false;
        // Runs of steps out, the longest first.
        for (size_t chunk = std::max<size_t>(1, steps.size() / 2); chunk >= 1 && tries;
             chunk /= 2) {
            // Chunks halve from half the length down to one, for example 10 steps give chunks of
            // 5, 2 and 1. After a successful removal, at stays put because later steps have
            // shifted into place.
            for (size_t at = 0; at + chunk <= steps.size() && tries;) {
                Json candidate = Json::array();
                for (size_t i = 0; i < steps.size(); ++i)
                    if (i < at || i >= at + chunk)
                        candidate.push_back(steps[i]);
                if (fails(candidate)) {
                    steps = std::move(candidate);
                    changed = true;
                } else {
                    at += chunk;
                }
            }
            if (chunk == 1)
                break;
        }
        // Each step in a plainer form.
        if (!area.simplify)
            continue;
        for (size_t i = 0; i < steps.size() && tries; ++i) {
            // Forms are tried in the order simplify gives them. The first one that still fails
            // replaces the step, and the rest are skipped.
            for (const Json &simpler : area.simplify(steps[i])) {
                // Skips a form equal to the current step, since running it would spend a try
                // without changing anything.
                if (simpler == steps[i])
                    continue;
                Json candidate = steps;
                candidate[i] = simpler;
                if (fails(candidate)) {
                    steps = std::move(candidate);
                    changed = true;
                    break;
                }
            }
        }
    }
    return steps;
}

int main(const Area &area, int argc, char **argv) {
    std::vector<uint64_t> seeds;
    std::string replay, out = "campaign-out";
    long print_seed = -1;
    unsigned jobs = 1, shrink_tries = 300;
    bool do_shrink = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Consumes the next argument, or returns null when the option is the last one.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--seeds") {
            const char *v = value();
            if (!v || !parse_seeds(v, seeds)) {
                std::fprintf(stderr,
                             "campaign: --seeds takes A-B or a list of them, like 1-40,77\n");
                return 2;
            }
        } else if (a == "--replay") {
            const char *v = value();
            if (!v)
                return usage(area);
            replay = v;
        } else if (a == "--print") {
            const char *v = value();
            if (!v || !*v || std::strspn(v, "0123456789") != std::strlen(v))
                return usage(area);
            print_seed = std::strtol(v, nullptr, 10);
        } else if (a == "--jobs" || a == "-j") {
            const char *v = value();
            // atoi also rejects 0, so at least one job runs at a time.
            if (!v || !*v || std::strspn(v, "0123456789") != std::strlen(v) || !std::atoi(v))
                return usage(area);
            jobs = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--no-shrink") {
            do_shrink = false;
        } else if (a == "--shrink-tries") {
            const char *v = value();
            if (!v || !*v || std::strspn(v, "0123456789") != std::strlen(v))
                return usage(area);
            // 0 is allowed here; shrink then makes no runs and returns the sequence unchanged.
            shrink_tries = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--out") {
            const char *v = value();
            if (!v)
                return usage(area);
            out = v;
        } else {
            return usage(area);
        }
    }
    // Children forked later inherit this, so a write to a pipe whose reader is gone fails inside
    // write_all instead of killing the child.
    std::signal(SIGPIPE, SIG_IGN);

    // --print takes priority over --replay, which takes priority over --seeds.
    if (print_seed >= 0) {
        std::printf("%s\n", Json{{"area", area.name},
                                 {"seed", print_seed},
                                 {"steps", area.generate(static_cast<uint64_t>(print_seed))}}
                                .dump(1)
                                .c_str());
        return 0;
    }
    std::error_code ec;
    fs::create_directories(out, ec);

    if (!replay.empty()) {
        std::vector<fs::path> files;
        // A directory is replayed in path order, using only its .json files. Any other path is
        // read as one file.
        if (fs::is_directory(replay, ec)) {
            for (auto &e : fs::directory_iterator(replay, ec))
                if (e.path().extension() == ".json")
                    files.push_back(e.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(replay);
        }
        unsigned passed = 0, failed = 0;
        for (auto &f : files) {
            Json steps;
            std::string why;
            if (!read_sequence(f, area, steps, why)) {
                std::printf("%s: %s\n", f.c_str(), why.c_str());
                ++failed;
                continue;
            }
            std::string log = (fs::path(out) / (f.stem().string() + ".log")).string();
            Verdict v = run_logged(area, steps, log);
            if (v.ok) {
                ++passed;
                std::printf("%s: holds (%zu steps)\n", f.c_str(), steps.size());
            } else {
                ++failed;
                std::printf("%s: FAILED: %s\n%s", f.c_str(), v.what.c_str(), tail(log, 20).c_str());
            }
            std::fflush(stdout);
        }
        std::printf("%s: %u passed, %u failed\n", area.name.c_str(), passed, failed);
        // Also fails when the directory held no .json files.
        return failed || files.empty() ? 1 : 0;
    }
    if (seeds.empty())
        return usage(area);

    // The seeds first, several at once; the failing ones are shrunk after.
    std::vector<Child> running;
    std::vector<std::pair<uint64_t, Verdict>> failures;
    unsigned passed = 0;
    size_t next = 0;
    auto log_of = [&](uint64_t seed) {
        return (fs::path(out) / ("seed-" + std::to_string(seed) + ".log")).string();
    };
    auto write_failure = [&](uint64_t seed, const Json &steps, const std::string &what) {
        fs::path file = fs::path(out) / ("seed-" + std::to_string(seed) + ".json");
        Json doc = {{"area", area.name}, {"seed", seed}, {"failure", what}, {"steps", steps}};
        std::ofstream(file) << doc.dump(1) << "\n";
        return file;
    };
    while (next < seeds.size() || !running.empty()) {
        while (next < seeds.size() && running.size() < jobs) {
            Child c;
            c.seed = seeds[next++];
            // A seed whose child cannot start still counts as a failure and goes through shrinking
            // below.
            if (!start(area, area.generate(c.seed), log_of(c.seed), c)) {
                failures.push_back({c.seed, Verdict::fail("cannot start a run")});
                continue;
            }
            running.push_back(std::move(c));
        }
        if (running.empty())
            break;
        Verdict v;
        size_t done = wait_any(area, running, v);
        uint64_t seed = running[done].seed;
        running.erase(running.begin() + static_cast<long>(done));
        if (v.ok) {
            ++passed;
            // A passing seed's log is deleted, so the output folder ends up holding logs only for
            // failing seeds.
            fs::remove(log_of(seed), ec);
        } else {
            // Said and kept at once: a long run stopped early keeps what it found.
            write_failure(seed, area.generate(seed), v.what);
            std::printf("seed %llu failed: %s (%s)\n", static_cast<unsigned long long>(seed),
                        v.what.c_str(), log_of(seed).c_str());
            std::fflush(stdout);
            failures.push_back({seed, v});
        }
    }
    // Shrinking goes in seed order, whatever order the parallel runs finished in.
    std::sort(failures.begin(), failures.end(), [](auto &a, auto &b) { return a.first < b.first; });
    for (auto &[seed, v] : failures) {
        // The sequence is drawn again from its seed rather than stored, because generate gives the
        // same steps for the same seed.
        Json steps = area.generate(seed);
        size_t drawn = steps.size();
        // If no shrink candidate fails, last keeps the original verdict.
        Verdict last = v;
        if (do_shrink)
            steps = shrink(area, steps, shrink_tries, last);
        // Overwrites the seed's earlier file with the shrunk steps and the latest failure message.
        fs::path file = write_failure(seed, steps, last.what);
        std::printf("seed %llu failed: %s; shrunk from %zu to %zu steps: %s (%s)\n%s",
                    static_cast<unsigned long long>(seed), last.what.c_str(), drawn, steps.size(),
                    steps.dump().c_str(), file.c_str(), tail(log_of(seed), 20).c_str());
        std::fflush(stdout);
    }
    std::printf("%s: %u passed, %zu failed\n", area.name.c_str(), passed, failures.size());
    return failures.empty() ? 0 : 1;
}

} // namespace campaign
