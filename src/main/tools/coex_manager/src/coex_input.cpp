// Outside input of coex_manager.
#include <coex/coex_input.h>

#include <vekcsock/stringlist.h>

#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace coex {

// Option letters map onto the getopt string in parse_options; -T, -U, -V, -W and -X each take a
// numeric value.
const char kUsage[] = "Usage: coex_manager [-C] [-K] [-S] [-T] [-U] [-V] [-W] [-D]\n\n"
                      "  -C   Continuous DSL monitoring\n"
                      "  -D   Run as a daemon\n"
                      "  -K   Enable debug keyboard input\n"
                      "  -E   UI: Controlled measurement always enabled\n"
                      "  -S   Generate supportdata. Only possible if daemon is already running\n"
                      "  -T   DSL Mean-SNR-threshold for interference warnings\n"
                      "  -U   SNR loss notch threshold: Number of safe PLC-inband detections\n"
                      "  -V   SNR loss notch threshold: Val\n"
                      "  -W   SNR loss notch threshold: Weight\n"
                      "  -X   CRC error threshold\n";

// Resets *o to defaults first, so a failed or repeated parse never keeps old values. Returns false
// on an unknown option or a missing value, and also when plain words remain: for "coex_manager -T
// 20 extra", optind stops at "extra" (3 < 4).
bool parse_options(int argc, char *const argv[], SOptions *o) {
    *o = SOptions{};
    optind = 0; // a fresh scan, also when called again
    opterr = 0; // the usage text is the only message
    int c;
    while ((c = getopt(argc, argv, "hi:CDKEST:U:V:W:X:")) != -1) {
        // atoi yields 0 for non-numeric text, and negative numbers wrap in the cast, so "-1"
        // becomes 4294967295.
        auto value = [] { return static_cast<uint32_t>(std::atoi(optarg)); };
        switch (c) {
        case 'C': o->continuous = true; break;
        case 'D': o->daemon = true; break;
        case 'K': o->keyboard = true; break;
        case 'E': o->ctrl_en = true; break;
        case 'S': o->support = true; break;
        case 'T': o->thresholds.snr_mean = value(); break;
        case 'U': o->thresholds.peaks = value(); break;
        case 'V': o->thresholds.value = value(); break;
        case 'W': o->thresholds.weight = value(); break;
        case 'X': o->thresholds.crc = value(); break;
        // -i takes a value, which is accepted and ignored.
        case 'i': break;
        // With opterr cleared, getopt returns '?' for both unknown letters and missing values, and
        // both end here.
        default: return false;
        }
    }
    return optind >= argc;
}

// The last byte of the buffer is always overwritten with a terminator, so the text is at most
// size-1 bytes. length runs to the first NUL, and short_text marks an earlier NUL: for size 10 and
// "abc\0…", length is 3 and short_text is true (3 < 9).
SIpcRequest parse_ipc(char *msg, int size) {
    SIpcRequest r;
    if (size <= 0 || !msg)
        return r; // the terminator would go before the buffer
    msg[size - 1] = '\0';
    r.length = static_cast<int>(std::strlen(msg));
    r.short_text = r.length < size - 1;
    stringlist *words = stringlist_split(msg, " \t");
    // A null word list is reported as NoWords.
    if (!words) {
        r.kind = EIpcKind::NoWords;
        return r;
    }
    std::string_view first = words->s;
    const char *second = words->next ? words->next->s : nullptr;
    if (first == "coex_shm_update") {
        r.kind = EIpcKind::ShmUpdate;
    } else if (first == "coex_ctrl") {
        // A missing second word counts as empty, so a bare "coex_ctrl" gives CtrlUnknown.
        std::string_view v = second ? second : "";
        r.kind = v == "start"     ? EIpcKind::CtrlStart
                 : v == "stop"    ? EIpcKind::CtrlStop
                 : v == "default" ? EIpcKind::CtrlDefault
                                  : EIpcKind::CtrlUnknown;
    } else {
        r.kind = EIpcKind::Other;
    }
    stringlist_free(&words);
    return r;
}

// Only the first line counts, cut to kKeyLineMax characters. key is its first character and number
// is atoi of the whole line, so "5" gives '5' and 5, while "t12" gives number 0 because atoi stops
// at the leading letter.
SKey parse_key(std::string_view line) {
    SKey k;
    line = line.substr(0, line.find('\n'));
    if (line.size() > kKeyLineMax)
        line = line.substr(0, kKeyLineMax);
    if (line.empty())
        return k;
    k.key = line[0];
    // The copy supplies the terminator that atoi needs and a string_view lacks.
    std::string text(line);
    k.number = std::atoi(text.c_str());
    return k;
}

// Keeps line_ across calls, so a line split between two chunks is joined. Bytes beyond kKeyLineMax
// are dropped, but the line is still delivered at its newline, and an empty line is delivered as
// empty.
void CKeyLines::feed(std::string_view bytes, const Line &on_line) {
    for (char c : bytes) {
        if (c == '\n') {
            on_line(line_);
            line_.clear();
            started_ = false;
        } else {
            started_ = true;
            if (line_.size() < kKeyLineMax)
                line_.push_back(c);
        }
    }
}

// Delivers an unterminated last line only if bytes came after the last newline, so input ending in
// '\n' adds no empty line; the reset readies the object for reuse.
void CKeyLines::finish(const Line &on_line) {
    if (started_)
        on_line(line_);
    line_.clear();
    started_ = false;
}

} // namespace coex
