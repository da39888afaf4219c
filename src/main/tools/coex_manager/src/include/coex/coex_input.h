// What reaches coex_manager from outside, taken apart without side effects:
// the command line, inter-process messages, debug keyboard lines and the
// support channel's command.
#pragma once

#include <coex/measurement.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace coex {

struct SOptions {
    bool continuous = false; // -C
    bool daemon = false; // -D
    bool keyboard = false; // -K
    bool ctrl_en = false; // -E
    bool support = false; // -S
    dsl::SThresholds thresholds; // -T -U -V -W -X
};

extern const char kUsage[];

// False for -h, an unknown option, a missing value or a non-option argument.
bool parse_options(int argc, char *const argv[], SOptions *options);

enum class EIpcKind {
    Empty, // size 0: no text at all
    NoWords,
    ShmUpdate,
    CtrlStart,
    CtrlStop,
    CtrlDefault,
    CtrlUnknown, // "coex_ctrl" with another word, or none
    Other, // any other first word
};

struct SIpcRequest {
    EIpcKind kind = EIpcKind::Empty;
    bool short_text = false; // the text ends before the message does
    int length = 0; // of the text
};

// Terminates the message at its last byte (the buffer is the callee's) and
// classifies it.
SIpcRequest parse_ipc(char *msg, int size);

// A debug keyboard line: its first character (0 for an empty line) and the
// decimal number it holds (for the PSD index key).
struct SKey {
    char key = 0;
    int number = 0;
};
constexpr size_t kKeyLineMax = 79;
SKey parse_key(std::string_view line);

// Debug keyboard input as it is read, taken apart into lines: each line (up
// to kKeyLineMax characters, the rest of a longer one dropped) goes to the
// callback once its end has been read.
class CKeyLines {
public:
    using Line = std::function<void(std::string_view)>;
    void feed(std::string_view bytes, const Line &on_line);
    // The end of the input: a last line that has no line end.
    void finish(const Line &on_line);

private:
    std::string line_;
    bool started_ = false; // a line has begun (also an over-long one being dropped)
};

constexpr std::string_view kSupportRequest = "supportdata";
inline bool is_support_request(std::string_view text) { return text == kSupportRequest; }

} // namespace coex
