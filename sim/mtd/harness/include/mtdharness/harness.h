// mtdharness: runs a statically linked program inside a small chroot whose
// /dev is an mtdsim mount serving simulated MTD devices, and whose /proc holds
// plain files that stand for the kernel's reports. For process tests of the
// boot-flash updaters.
//
// Isolation: every run happens in a child process that first unshares its
// mount namespace and makes "/" private, then starts mtdsim (mounting at the
// root's /dev) and the program. The mount exists only inside that namespace:
// nothing leaks into the test process or the machine if a test dies, and
// tests need no ISOLATE. Needs root, /dev/fuse and mount namespaces; where one
// is missing, Chroot's constructor throws std::runtime_error saying which, so
// the calling test fails with that message.
//
// The images carry over from one run to the next, as a device's flash does
// over a reboot, and so do blocks the program marked bad (added to the
// device's bad_blocks); add_mtd again replaces a device, set_faults changes
// only its faults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mtdharness {

enum class MtdType : uint8_t { Nor = 3, Nand = 4, MlcNand = 8 };

struct Faults {
    std::vector<uint32_t> bad_blocks; // factory bad blocks, by block index (NAND types only)
    std::optional<uint32_t> erase_fail_block; // MEMERASE of this block fails
    std::optional<uint32_t> write_fail_page; // programming this page fails
    bool badblock_query_fails = false; // every MEMGETBADBLOCK fails
    std::optional<uint64_t>
        badblock_query_fails_from; // MEMGETBADBLOCK fails from this call on (1 = first)
    std::optional<uint64_t>
        power_cut_after; // operations after the Nth fail (this device's operations
    // count; the cut takes every device down)
    bool info_query_fails = false; // every MEMGETINFO fails
    std::optional<uint8_t> reported_type; // MEMGETINFO reports this type (e.g. 1 or 2); the flash
        // keeps the program rules of its MtdType
};

struct Flash {
    MtdType type = MtdType::Nand;
    uint32_t erasesize = 0x20000, writesize = 0x800;
    std::vector<uint8_t> image; // the whole partition; its size is the MTD size
    Faults faults;
};

struct Result {
    int status; // exit status, or 128 + signal number
    std::string out, err; // the program's stdout and stderr, separately
    std::map<int, std::vector<uint8_t>> images; // each device's image after the run, by mtd index
    uint64_t ops; // erases + page programs the run performed (all devices)
    std::vector<std::string> oplog; // "erase 0x...", "program 0x...", "markbad 0x..." in order
    std::vector<int> oplog_mtd; // the mtd index of each oplog entry
};

// Throws std::runtime_error naming what is missing: root, /dev/fuse, or mount
// namespaces.
void require_environment();

class Chroot {
public:
    Chroot(); // a fresh root under a temp dir; removed by the destructor
    ~Chroot();
    Chroot(const Chroot &) = delete;
    Chroot &operator=(const Chroot &) = delete;

    // A plain file inside the root, parents created, e.g. "/proc/mtd", "/proc/vek/tz_version".
    void put_file(const std::string &path, const std::string &content);
    void remove_file(const std::string &path);
    // Served as /dev/mtd<index> inside the root. Throws when the image is not
    // a non-empty whole number of erase blocks.
    void add_mtd(int index, Flash flash);
    void set_faults(int index, Faults faults);
    // RLIMIT_DATA of the program in later runs (set just before exec, so it
    // covers everything the program maps writable or takes from the heap);
    // nullopt: unlimited as inherited.
    void set_data_limit(std::optional<uint64_t> bytes) { data_limit_ = bytes; }
    const Flash &flash(int index) const;
    const std::string &root() const { return root_; }

    // Copies the (statically linked) program into the root (at argv[0] when
    // that is an absolute path, else at /bin/<its file name>), mounts mtdsim at
    // the root's /dev (empty when no device was added), runs argv inside the
    // root (chroot + chdir "/", stdin from /dev/null, environment
    // PATH=/bin:/sbin only), waits, unmounts, reads back the images and
    // statistics. argv[0] is the path as seen inside the
    // root, e.g. "/bin/kestrin_update". Throws std::runtime_error when the
    // harness itself fails (mtdsim does not start, the program cannot be copied).
    Result run(const std::string &host_program, const std::vector<std::string> &argv);

private:
    std::string dir_, root_;
    std::map<int, Flash> flashes_;
    std::optional<uint64_t> data_limit_;
};

// "dev:    size   erasesize  name\nmtd0: 002c0000 00020000 \"kestrin\"\n"...,
// the lines in the order given, indexed from 0.
std::string
proc_mtd_text(const std::vector<std::pair<uint32_t /*size*/, std::string /*name*/>> &parts,
              uint32_t erasesize = 0x20000);

// The layer under Chroot, used by mtdchroot: devices backed by image files
// that are used in place.
struct Device {
    int index = 0;
    std::string image_path;
    MtdType type = MtdType::Nand;
    uint32_t erasesize = 0x20000, writesize = 0x800;
    Faults faults;
};

struct RunRequest {
    std::string root; // an existing directory; /dev and /bin are created in it
    std::vector<Device> devices;
    std::vector<std::string> scripts; // further mtdsim fault scripts
    std::vector<std::string>
        sim_options; // further mtdsim options, verbatim ("--mtd", "0:img:nand:...")
    std::string host_program;
    std::vector<std::string> argv; // argv[0] as seen inside the root
    std::string stdout_path, stderr_path; // the program's streams go there; empty: inherited
    std::string oplog_path; // mtdsim's operation log; empty: none
    std::string sim_stderr_path; // mtdsim's own messages; empty: inherited
    std::optional<uint64_t> data_limit; // the program's RLIMIT_DATA; none: inherited
};

// Runs the request as Chroot::run does and gives the program's status (or 128
// + signal). Throws std::runtime_error when the harness itself fails.
int run_in_root(const RunRequest &req);

// Reads an mtdsim operation log: (mtd index, "erase 0x..." / "program 0x...").
std::vector<std::pair<int, std::string>> read_oplog(const std::string &path);

// Where mtdsim was built.
const char *mtdsim_path();

} // namespace mtdharness
