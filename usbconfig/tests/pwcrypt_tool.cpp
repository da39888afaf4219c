// Test helper: the library's password functions as a process, with the keys
// its constructor made from the board's variables.
//   pwcrypt_tool encode TEXT        prints the stored form
//   pwcrypt_tool decode STORED SIZE prints what an output of SIZE bytes receives
#include <portconf/pwcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "encode") == 0) {
        std::vector<char> out(4096);
        if (!pwcrypt_encode(argv[2], out.data(), out.size()))
            return 1;
        std::printf("%s\n", out.data());
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "decode") == 0) {
        std::vector<char> out(std::strtoul(argv[3], nullptr, 10) + 1, '#');
        pwcrypt_decode(argv[2], out.data(), out.size() - 1);
        std::printf("%s\n", out.data());
        return 0;
    }
    std::fprintf(stderr, "usage: pwcrypt_tool encode TEXT | decode STORED SIZE\n");
    return 2;
}
