// Runs a fuzz target over every file of the corpus directories given on the
// command line, so the committed corpus is replayed as an ordinary test.
// An empty input comes first, as a null pointer with size 0 (what an empty
// corpus file reads as): the fuzzer writes empty inputs into corpora, and
// every target must take one.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    LLVMFuzzerTestOneInput(nullptr, 0);
    size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto &entry : std::filesystem::directory_iterator(argv[i])) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            ++runs;
        }
    }
    std::printf("replayed %zu inputs and an empty one\n", runs);
    return runs == 0; // an empty corpus is a mistake
}
