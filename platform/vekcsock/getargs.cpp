// Program helpers: name, options, debug switches, error outputs, crash reports.
#include <vekcsock/getargs.h>
#include <vekcsock/clogmod.h>

#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "internal.h"

namespace {

// Holds the text set by _getargs_init, read under mu when the usage and error messages are built.
struct Usage {
    std::mutex mu;
    std::string program;
    std::string synopsis;
    std::string description;
};

Usage &usage_state() {
    static auto *u = new Usage;
    return *u;
}

// opt packs the kind above bit 16 and the option letter into the low byte.
unsigned kind_of(const getargs_option &o) { return o.opt >> 16; }
char letter_of(const getargs_option &o) { return static_cast<char>(o.opt & 0xFF); }

// The program name falls back to program_name(). Each option column is padded to 12 characters, so
// "  -o <arg>" (10 characters) gets two spaces before the help text.
void print_usage(const getargs_option *table, int n) {
    Usage &u = usage_state();
    std::string out;
    {
        std::lock_guard lock(u.mu);
        std::string program = u.program.empty() ? vekcsock::program_name() : u.program;
        out = "usage: " + program + (u.synopsis.empty() ? "" : " " + u.synopsis) + "\n";
        if (!u.description.empty())
            out += u.description + "\n";
    }
    for (int i = 0; i < n; ++i) {
        std::string opt = std::string("  -") + letter_of(table[i]);
        if (kind_of(table[i]) == GETARGS_VALUE)
            opt += " <arg>";
        if (opt.size() < 12)
            opt.resize(12, ' ');
        out += opt + " " + (table[i].help ? table[i].help : "") + "\n";
    }
    std::fputs(out.c_str(), stderr);
}

std::string program_for_messages() {
    Usage &u = usage_state();
    std::lock_guard lock(u.mu);
    if (!u.program.empty())
        return u.program;
    std::string p = vekcsock::program_name();
    return p.empty() ? "program" : p;
}

// Crash reports: everything here must be safe inside a signal handler.
char g_crash_program[64];
// These signals get on_crash from crashdump_init.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Writes straight to stderr with write(), which may be used inside a signal handler, unlike stdio.
void put(const char *s) {
    ssize_t r = write(STDERR_FILENO, s, std::strlen(s));
    (void)r;
}

// The signal number is turned into digits by hand, since formatting functions are avoided in the
// handler. For example, 23 fills rev with '3','2', which are then reversed into "23".
void on_crash(int sig) {
    char num[12];
    int n = 0;
    char rev[12];
    unsigned v = static_cast<unsigned>(sig);
    do {
        rev[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; ++i)
        num[i] = rev[n - 1 - i];
    num[n] = '\0';
    put(g_crash_program);
    put(": crash: signal ");
    put(num);
    put(" (");
    put(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
    put(")\n");
    void *frames[64];
    int depth = backtrace(frames, 64);
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    // Restores the default action and raises the signal again, so the process ends by the same
    // signal after the report.
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

extern "C" {

void setpgmname(const char *name) {
    // Records the name and then tells the slab layer the program is starting.
    vekcsock::set_program_name(name);
    vekcsock::slab_program_begins();
}

void _getargs_init(const char *program, const char *synopsis, const char *description) {
    Usage &u = usage_state();
    std::lock_guard lock(u.mu);
    u.program = program ? program : "";
    u.synopsis = synopsis ? synopsis : "";
    u.description = description ? description : "";
}

// Returns the index of the first argument that is not an option, or -1. For argv
// {"p","-vo","out","x"} with switch v and value option o, v is set, o takes "out", and the result
// is 3.
int _getargs(int argc, char *const argv[], const getargs_option *table, int n) {
    if (argc < 1 || !argv || (n > 0 && !table) || n < 0)
        return -1;
    auto find = [&](char letter) -> const getargs_option * {
        for (int i = 0; i < n; ++i)
            if (letter_of(table[i]) == letter)
                return &table[i];
        return nullptr;
    };
    auto fail = [&](const std::string &why) {
        std::fprintf(stderr, "%s: %s\n", program_for_messages().c_str(), why.c_str());
        print_usage(table, n);
        return -1;
    };
    int i = 1;
    for (; i < argc; ++i) {
        const char *word = argv[i];
        if (!word || word[0] != '-' || word[1] == '\0')
            break; // "-" is an argument
        // "--" ends the options, and the index after it is returned.
        if (std::strcmp(word, "--") == 0)
            return i + 1;
        for (const char *p = word + 1; *p; ++p) {
            const getargs_option *o = find(*p);
            if (!o) {
                // Unless the table defines them, -h and -? print the usage and return -1 with no
                // error line.
                if (*p == 'h' || *p == '?') {
                    print_usage(table, n);
                    return -1;
                }
                return fail(std::string("unknown option -") + *p);
            }
            unsigned kind = kind_of(*o);
            if (kind == GETARGS_SWITCH) {
                if (o->handler) {
                    if (o->handler(nullptr) != 0)
                        return fail(std::string("option -") + *p + " refused");
                } else if (o->var) {
                    *static_cast<int *>(o->var) = 1;
                }
                continue;
            }
            if (kind != GETARGS_VALUE)
                return fail(std::string("option -") + *p + " has an unknown kind");
            // A value option takes the rest of its word ("-oout") or else the next argument.
            const char *arg = p[1] ? p + 1 : nullptr;
            if (!arg) {
                if (i + 1 >= argc || !argv[i + 1])
                    return fail(std::string("option -") + *p + " needs an argument");
                arg = argv[++i];
            }
            if (o->handler) {
                if (o->handler(arg) != 0)
                    return fail(std::string("bad argument for -") + *p + ": " + arg);
            } else if (o->var) {
                *static_cast<const char **>(o->var) = arg;
            }
            break; // the rest of the word was the argument
        }
    }
    return i;
}

// Words are split on commas, spaces and tabs. Bits are ORed into g_debug only when every word is
// known, and this never clears bits; for example, "csock, ctimer" sets both.
int debug_option(const char *arg) {
    if (!arg)
        return -1;
    struct Name {
        std::string_view name;
        unsigned bits;
    };
    constexpr Name kNames[] = {
        {"slab", vekcsock::kDebugSlab},         {"csock", vekcsock::kDebugCsock},
        {"ctimer", vekcsock::kDebugCtimer},     {"vekipc", vekcsock::kDebugVekipc},
        {"cprocess", vekcsock::kDebugCprocess}, {"all", ~0u},
    };
    unsigned bits = 0;
    std::string_view rest = arg;
    while (!rest.empty()) {
        size_t skip = rest.find_first_not_of(", \t");
        if (skip == std::string_view::npos)
            break;
        rest.remove_prefix(skip);
        size_t len = rest.find_first_of(", \t");
        std::string_view word = rest.substr(0, len);
        rest.remove_prefix(len == std::string_view::npos ? rest.size() : len);
        bool known = false;
        for (const auto &nm : kNames)
            if (nm.name == word)
                bits |= nm.bits, known = true;
        if (!known) {
            vekcsock::logf("debug_option", "unknown trace name '%.*s'",
                           static_cast<int>(word.size()), word.data());
            return -1;
        }
    }
    vekcsock::g_debug.fetch_or(bits);
    return 0;
}

// Returns the previous flags so the caller can restore them.
int ctrlerrmsg(int flags) {
    int old = static_cast<int>(vekcsock::error_outputs());
    vekcsock::set_error_outputs(static_cast<unsigned>(flags));
    return old;
}

int crashdump_init(const char *program) {
    // The name is truncated to fit the 64-byte buffer that the handler prints.
    std::snprintf(g_crash_program, sizeof g_crash_program, "%s",
                  program && *program ? program : "program");
    // Load the unwinder now: it must not be loaded inside the handler.
    void *frames[2];
    backtrace(frames, 2);
    // Its own stack, so a stack overflow can still be reported.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    if (sigaltstack(&ss, nullptr) != 0)
        return -1;
    struct sigaction sa {};
    sa.sa_handler = on_crash;
    // SA_ONSTACK runs the handler on alt_stack. SA_RESETHAND restores the default action on first
    // delivery, so a crash inside the handler ends the process.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCrashSignals)
        if (sigaction(sig, &sa, nullptr) != 0)
            return -1;
    return 0;
}

} // extern "C"
