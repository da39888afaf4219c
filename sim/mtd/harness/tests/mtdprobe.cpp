// mtdprobe: a tiny static program run inside the chroot by the tests. It
// performs the MTD calls named on its command line, in order, and prints one
// line per call with the result or the errno name:
//   open PATH | info | erase OFF LEN | bad OFF | write OFF LEN BYTE |
//   read OFF LEN | cat PATH | say TEXT | warn TEXT | exit N | abort
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

namespace {

// Shared by every command. It stays -1 until "open" succeeds, so MTD calls made before it fail
// with EBADF.
int fd = -1;

// Base 0, with no error check: text that is not a number gives 0.
unsigned long long num(const char *s) { return std::strtoull(s, nullptr, 0); }

// A negative r prints the errno name, for example "open /dev/mtd9: ENOENT"; any other value prints
// the value.
void result(const std::string &what, long long r) {
    if (r < 0)
        std::printf("%s: %s\n", what.c_str(), strerrorname_np(errno));
    else
        std::printf("%s: %lld\n", what.c_str(), r);
}

} // namespace

int main(int argc, char **argv) {
    // With stdout unbuffered, lines reach their file in call order even when the program aborts.
    setvbuf(stdout, nullptr, _IONBF, 0);
    for (int i = 1; i < argc; ++i) {
        std::string cmd = argv[i];
        // Exits with 100 when fewer than n arguments follow the command.
        auto need = [&](int n) {
            if (i + n >= argc) {
                std::fprintf(stderr, "mtdprobe: %s needs %d arguments\n", cmd.c_str(), n);
                std::exit(100);
            }
        };
        if (cmd == "open") {
            need(1);
            std::string path = argv[++i];
            fd = open(path.c_str(), O_RDWR);
            // Success prints 0, not the descriptor, so the output does not depend on descriptor
            // numbering.
            result("open " + path, fd < 0 ? -1 : 0);
        } else if (cmd == "info") {
            mtd_info_user mi{};
            if (ioctl(fd, MEMGETINFO, &mi) < 0)
                result("info", -1);
            else
                std::printf(
                    "info: type %u flags 0x%x size 0x%x erasesize 0x%x writesize 0x%x oobsize %u\n",
                    mi.type, mi.flags, mi.size, mi.erasesize, mi.writesize, mi.oobsize);
        } else if (cmd == "erase") {
            need(2);
            // OFF and LEN become the start and length of the erase.
            erase_info_user e{static_cast<uint32_t>(num(argv[i + 1])),
                              static_cast<uint32_t>(num(argv[i + 2]))};
            std::string what = std::string("erase ") + argv[i + 1] + " " + argv[i + 2];
            i += 2;
            result(what, ioctl(fd, MEMERASE, &e));
        } else if (cmd == "bad") {
            need(1);
            loff_t ofs = static_cast<loff_t>(num(argv[++i]));
            // MEMGETBADBLOCK's return value is the number printed, so a bad block shows as a
            // positive number.
            result(std::string("bad ") + argv[i], ioctl(fd, MEMGETBADBLOCK, &ofs));
        } else if (cmd == "markbad") {
            need(1);
            loff_t ofs = static_cast<loff_t>(num(argv[++i]));
            result(std::string("markbad ") + argv[i], ioctl(fd, MEMSETBADBLOCK, &ofs));
        } else if (cmd == "write") {
            need(3);
            off_t off = static_cast<off_t>(num(argv[i + 1]));
            // Fills LEN bytes with BYTE: "write 0 2048 0xff" writes 2048 bytes of 0xff at offset
            // 0.
            std::vector<unsigned char> buf(num(argv[i + 2]),
                                           static_cast<unsigned char>(num(argv[i + 3])));
            std::string what = std::string("write ") + argv[i + 1] + " " + argv[i + 2];
            i += 3;
            if (lseek(fd, off, SEEK_SET) != off)
                result(what, -1);
            else
                result(what, write(fd, buf.data(), buf.size()));
        } else if (cmd == "read") {
            need(2);
            off_t off = static_cast<off_t>(num(argv[i + 1]));
            std::vector<unsigned char> buf(num(argv[i + 2]));
            std::string what = std::string("read ") + argv[i + 1] + " " + argv[i + 2];
            i += 2;
            ssize_t n = lseek(fd, off, SEEK_SET) != off ? -1 : read(fd, buf.data(), buf.size());
            if (n < 0) {
                result(what, -1);
            } else {
                std::printf("%s: %zd", what.c_str(), n);
                // Prints the byte count, then at most the first 16 bytes in hex.
                for (ssize_t k = 0; k < n && k < 16; ++k)
                    std::printf(" %02x", buf[static_cast<size_t>(k)]);
                std::printf("\n");
            }
        } else if (cmd == "cat") {
            need(1);
            FILE *f = std::fopen(argv[++i], "r");
            if (!f) {
                result(std::string("cat ") + argv[i], -1);
                continue;
            }
            int c;
            while ((c = std::fgetc(f)) != EOF)
                std::putchar(c);
            std::fclose(f);
        } else if (cmd == "say") {
            need(1);
            std::printf("%s\n", argv[++i]);
        } else if (cmd == "warn") {
            need(1);
            std::fprintf(stderr, "%s\n", argv[++i]);
        } else if (cmd == "exit") {
            need(1);
            // Only the low 8 bits of this value reach the parent's exit status.
            return static_cast<int>(num(argv[++i]));
        } else if (cmd == "abort") {
            // Ends by SIGABRT, which the harness reports as 128 + that signal's number.
            std::abort();
        } else {
            std::fprintf(stderr, "mtdprobe: unknown command %s\n", cmd.c_str());
            // An unknown command stops the run, and the commands after it do not run.
            return 100;
        }
    }
    return 0;
}
