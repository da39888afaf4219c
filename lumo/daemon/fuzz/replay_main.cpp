// Runs a fuzz target over every file of the given directories or files, for
// the committed corpus in the normal build.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {
// Reads the whole file and hands it to the target, whose result is ignored; only a file that
// cannot be opened counts as a failure.
int run_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return 0;
}
}  // namespace

// A path that does not exist ends the run at once with status 1. A directory is read one level
// deep, and names starting with '.' are skipped.
int main(int argc, char **argv) {
    int files = 0, failures = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st {};
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "replay: no such path %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            failures += run_file(argv[i]);
            ++files;
            continue;
        }
        DIR *d = opendir(argv[i]);
        // When opendir fails, d is null and the directory adds no inputs.
        while (dirent *e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] == '.') continue;
            failures += run_file(std::string(argv[i]) + "/" + e->d_name);
            ++files;
        }
        if (d) closedir(d);
    }
    std::printf("replay: %d inputs\n", files);
    // Exits with 1 when no input ran or any file could not be read.
    return files == 0 || failures ? 1 : 0;
}
