// The campaign driver every area's program shares: seeded sequences of user
// actions and faults, each run in a child of its own under a time bound,
// failing sequences shrunk and written as JSON files that replay exactly.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace campaign {

using Json = nlohmann::json;

// splitmix64: small, fast, and the same numbers on every machine and width.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A number in [0, n); 0 for n == 0.
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    // A number in [lo, hi], both included.
    int64_t range(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(below(static_cast<uint64_t>(hi - lo) + 1));
    }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <class T>
    const T &pick(std::span<const T> from) {
        return from[below(from.size())];
    }
    template <class T, size_t N>
    const T &pick(const T (&from)[N]) {
        return from[below(N)];
    }

private:
    uint64_t state_;
};

// What a sequence's run found: passed, or the first invariant that broke.
struct Verdict {
    bool ok = true;
    std::string what;
    static Verdict pass() { return {}; }
    static Verdict fail(std::string what) { return {false, std::move(what)}; }
};

struct Area {
    // The area's name as scripts/campaign takes it.
    std::string name;
    // The sequence one seed draws: a JSON array of step objects, each with
    // "op" naming the action or fault.
    std::function<Json(uint64_t seed)> generate;
    // Runs a sequence against the real programs and checks the area's
    // invariants after every step and at the end. It runs in a child process
    // of its own, so it may leave global state behind.
    std::function<Verdict(const Json &steps)> run;
    // Simpler forms of one step for the shrinker to try (optional): smaller
    // numbers, a plainer fault.
    std::function<std::vector<Json>(const Json &step)> simplify;
    // One sequence's bound in seconds: past it the run counts as failed.
    unsigned timeout_s = 120;
};

// Runs each step with act and then check (each "" when all is well, else
// what broke): the first that breaks fails the sequence, naming the step.
Verdict each_step(const Json &steps, const std::function<std::string(const Json &)> &act,
                  const std::function<std::string()> &check);

// each_step over a run object whose step(one step) and finish() give a
// failing Verdict, or nothing while all is well.
template <class Run>
Verdict walk(Run &run, const Json &steps) {
    Verdict v = each_step(
        steps,
        [&](const Json &s) {
            auto broke = run.step(s);
            return broke ? broke->what : std::string();
        },
        [] { return std::string(); });
    if (!v.ok)
        return v;
    auto broke = run.finish();
    return broke ? *broke : Verdict::pass();
}

// Gives the calling process (a sequence's child) a mount namespace of its own
// with a fresh tmpfs (mount options as given) over each folder, so sequences
// of an area that uses fixed paths run side by side. false with why.
bool private_tmpfs(std::initializer_list<const char *> folders, const char *options,
                   std::string *why);

// walk over a fresh Run in a private, world-writable /var/tmp: the run of
// the areas whose programs keep their sockets and locks there.
template <class Run>
Verdict walk_in_private_var_tmp(const Json &steps) {
    std::string why;
    if (!private_tmpfs({"/var/tmp"}, "mode=1777", &why))
        return Verdict::fail(why + " (the campaign runs as root)");
    Run r;
    return walk(r, steps);
}

// Runs one sequence in a child under the area's bound (used by the driver and
// by tests of an area's shrunk rows).
Verdict run_isolated(const Area &area, const Json &steps);

// Shrinks a failing sequence: drops runs of steps, then simplifies steps,
// keeping each change while the sequence still fails; at most `tries` runs.
Json shrink(const Area &area, Json steps, unsigned tries, Verdict &last);

// The area program's main: --seeds A-B[,C...], --replay FILE|DIR, --print SEED,
// --jobs N, --no-shrink, --out DIR. Prints one line per failing seed with its
// shrunk sequence, and last "AREA: N passed, M failed".
int main(const Area &area, int argc, char **argv);

} // namespace campaign
