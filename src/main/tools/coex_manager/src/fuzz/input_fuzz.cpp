// Fuzz target: what reaches coex_manager from other processes and from its
// users. The first byte chooses the input: 0 the command line (words
// separated by NUL), 1 an inter-process message, 2 debug keyboard input (its
// lines), 3 the support channel's command.
#include <coex/coex_input.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        std::vector<std::string> words{"coex_manager"};
        size_t start = 0;
        for (size_t i = 0; i <= in.size(); ++i) {
            if (i == in.size() || in[i] == '\0') {
                words.push_back(in.substr(start, i - start));
                start = i + 1;
            }
        }
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        coex::SOptions o;
        coex::parse_options(static_cast<int>(words.size()), argv.data(), &o);
        break;
    }
    case 1: {
        // The message in a buffer of its own size, as the library hands it.
        std::vector<char> msg(in.begin(), in.end());
        msg.push_back('\0');
        coex::parse_ipc(msg.data(), static_cast<int>(in.size()));
        break;
    }
    case 2: {
        coex::CKeyLines lines;
        auto key = [](std::string_view line) { coex::parse_key(line); };
        lines.feed(in, key);
        lines.finish(key);
        break;
    }
    default: coex::is_support_request(in); break;
    }
    return 0;
}
