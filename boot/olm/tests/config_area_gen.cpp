// olm_config_area: writes a copy's configuration area (8 pages) whose first
// page holds a stored block, through the configuration tests' page writer,
// for flash images made outside a test (the demo's road).
//   olm_config_area OUT [--pair NAME=VALUE]... [--list NAME=VALUE]... [--word N]
// Pairs are set at every start, list entries only where unset.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "store/tests/config_area.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: olm_config_area OUT [--pair NAME=VALUE]... "
                             "[--list NAME=VALUE]... [--word N]\n");
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> value_name, list;
    config_area::Block block;
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        const size_t eq = i + 1 < argc ? std::string(argv[i + 1]).find('=') : std::string::npos;
        if ((a == "--pair" || a == "--list") && eq != std::string::npos && eq > 0) {
            const std::string v = argv[++i];
            if (a == "--pair")
                value_name.push_back({v.substr(eq + 1), v.substr(0, eq)});
            else
                list.push_back({v.substr(0, eq), v.substr(eq + 1)});
        } else if (a == "--word" && i + 1 < argc) {
            block.word = uint32_t(std::strtoul(argv[++i], nullptr, 0));
        } else {
            std::fprintf(stderr, "olm_config_area: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    // The page: block, pair table from 0x100, its texts from 0x200, the list
    // from 0x480 to the page's end.
    size_t pair_texts = 0, list_texts = 1;
    for (const auto &[x, y] : value_name)
        pair_texts += x.size() + y.size() + 2;
    for (const auto &[x, y] : list)
        list_texts += x.size() + y.size() + 2;
    if (value_name.size() > 30 || pair_texts > 0x280 || list_texts > config_area::PAGE - 0x480) {
        std::fprintf(stderr, "olm_config_area: more than the block's page holds\n");
        return 2;
    }
    config_area::Area area;
    if (!value_name.empty())
        block.pairs = area.pairs(0x100, 0x200, value_name);
    if (!list.empty())
        block.list = area.list(0x480, list);
    area.block(0, block);
    FILE *f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(area.bytes.data(), 1, area.bytes.size(), f) != area.bytes.size() ||
        std::fclose(f) != 0) {
        std::fprintf(stderr, "olm_config_area: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
