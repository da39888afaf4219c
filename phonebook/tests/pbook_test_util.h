// Shared pieces of the libtqpbook tests: contactd on PATH with a fresh store,
// the loop driven until an outcome arrives, and outside XML checkers.
#ifndef TQPBOOK_TESTS_PBOOK_TEST_UTIL_H
#define TQPBOOK_TESTS_PBOOK_TEST_UTIL_H

#include <gtest/gtest.h>
#include <testproc/process.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <tqpbook/tqpbook.h>
#include <vekcsock/csock.h>
#include <vekcsock/vekcsock_test.h>

namespace pbtest {

inline constexpr const char kStore[] = "/var/tmp/contactd.store";
inline constexpr const char kImportPath[] = "/var/tmp/pbook.xml";
inline constexpr const char kExportPath[] = "/var/tmp/contactd.export";
inline constexpr const char kHoldFifo[] = "/var/tmp/contactd.hold";

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool exists_nofollow(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string fixture(const std::string &name) {
    return slurp(std::string(FIXTURE_DIR) + "/" + name);
}

// The document with the phone book of owner from given to owner to.
inline std::string with_owner(std::string body, int from, int to) {
    std::string attr = "owner=\"" + std::to_string(from) + "\"";
    size_t at = body.find(attr);
    if (at != std::string::npos)
        body.replace(at, attr.size(), "owner=\"" + std::to_string(to) + "\"");
    return body;
}

// Checks a document with two independent parsers: xmllint and Python's
// xml.etree. python_check, when given, is Python code run with the parsed
// root in `root`; what it prints is returned.
inline std::string check_xml(const std::string &path, const std::string &python_check = "") {
    testproc::Ran lint = testproc::run({"xmllint", "--noout", path}, testproc::Errors::Merged);
    EXPECT_EQ(lint.status, 0) << "xmllint rejects " << path << ":\n" << lint.out;
    std::string script = "/var/tmp/check_xml.py";
    spit(script,
         "import sys, xml.etree.ElementTree as ET\nroot = ET.parse(sys.argv[1]).getroot()\n" +
             python_check + "\n");
    testproc::Ran parsed = testproc::run({PYTHON3, script, path}, testproc::Errors::Merged);
    EXPECT_EQ(parsed.status, 0) << "xml.etree rejects " << path << ":\n" << parsed.out;
    return parsed.out;
}

// A full /var/tmp for as long as it lives: a one-page tmpfs over the test's
// own, filled up. Only inside the private mount namespace of the test.
class FullVarTmp {
public:
    FullVarTmp() {
        mounted_ = mount("tmpfs", "/var/tmp", "tmpfs", 0, "size=4k") == 0;
        EXPECT_TRUE(mounted_) << "cannot mount a small tmpfs over /var/tmp";
        if (mounted_)
            spit("/var/tmp/filler", std::string(4096, 'x'));
    }
    ~FullVarTmp() {
        if (mounted_)
            umount2("/var/tmp", MNT_DETACH);
    }
    FullVarTmp(const FullVarTmp &) = delete;
    FullVarTmp &operator=(const FullVarTmp &) = delete;

private:
    bool mounted_ = false;
};

// Runs the loop until done() holds; false when it never does.
template <class Done>
bool run_loop_until(Done done) {
    for (int i = 0; i < 3000 && !done(); ++i)
        csock_select(100);
    return done();
}

// Every test starts with contactd on PATH, an empty contactd store, no
// scripting and counted allocations, and ends with nothing left allocated.
class ContactdTest : public ::testing::Test {
protected:
    void SetUp() override {
        struct statfs fs;
        ASSERT_EQ(statfs("/var/tmp", &fs), 0);
        ASSERT_EQ(fs.f_type, 0x01021994)
            << "run through the isolate helper: /var/tmp must be a private tmpfs";
        const char *dir = std::getenv("CONTACTD_DIR");
        ASSERT_TRUE(dir && *dir) << "CONTACTD_DIR must name the folder of the contactd stand-in";
        const char *path = std::getenv("PATH");
        saved_path_ = path ? path : "/usr/bin:/bin";
        with_contactd_ = std::string(dir) + ":" + saved_path_;
        setenv("PATH", with_contactd_.c_str(), 1);
        setenv("CONTACTD_STORE", kStore, 1);
        unsetenv("CONTACTD_FAIL");
        unsetenv("CONTACTD_HOLD");
        std::filesystem::remove_all(kStore);
        std::filesystem::create_directories(kStore);
        std::filesystem::remove(kImportPath);
        std::filesystem::remove(kExportPath);
        tqpbook_statistic_reset();
        live_before_ = slab_test_live_count(nullptr);
    }

    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        unsetenv("CONTACTD_FAIL");
        unsetenv("CONTACTD_HOLD");
        slab_test_fail_nth(0);
        EXPECT_EQ(cprocess_test_pending_count(), 0u) << "a contactd run was left going";
        EXPECT_EQ(slab_test_live_count(nullptr), live_before_) << "allocations left behind";
    }

    void without_contactd() { setenv("PATH", saved_path_.c_str(), 1); }
    void with_contactd() { setenv("PATH", with_contactd_.c_str(), 1); }

    // The book contactd exports for owner.
    static void store_book(int owner, const std::string &bytes) {
        spit(std::string(kStore) + "/book" + std::to_string(owner) + ".xml", bytes);
    }
    static std::string calls() { return slurp(std::string(kStore) + "/calls.log"); }
    static std::string last_import() { return std::string(kStore) + "/last-import.xml"; }

    // Makes every contactd run wait until release() is called.
    void hold() {
        unlink(kHoldFifo);
        ASSERT_EQ(mkfifo(kHoldFifo, 0600), 0);
        setenv("CONTACTD_HOLD", kHoldFifo, 1);
    }
    void release() {
        unsetenv("CONTACTD_HOLD");
        int fd = open(kHoldFifo, O_WRONLY); // returns once the held run opened its end
        ASSERT_GE(fd, 0);
        close(fd);
    }

private:
    std::string saved_path_;
    std::string with_contactd_;
    long live_before_ = 0;
};

} // namespace pbtest

#endif
