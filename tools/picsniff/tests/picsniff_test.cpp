// picsniff as a process: against libmagic on images that ImageMagick and
// netpbm make, on hand-made signatures libmagic would not accept, and its
// diagnostics and signal handling.
#include <testproc/process.h>

#include "sniff.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <vector>

namespace {

class Picsniff : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/picsniff_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { testproc::run({"/bin/rm", "-rf", dir_}); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string write(const std::string &name, const std::string &bytes) const {
        EXPECT_TRUE(testproc::put_file(path(name), bytes));
        return path(name);
    }
    static testproc::Ran sniff(const std::string &file) {
        return testproc::run({PICSNIFF_PATH, file});
    }

    std::string dir_;
};

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

// The status picsniff must give for what libmagic says of a file.
int expected_from_libmagic(const std::string &file) {
    std::string mime = first_line(testproc::run({"/usr/bin/file", "-b", "--mime-type", file}).out);
    std::string what = testproc::run({"/usr/bin/file", "-b", file}).out;
    if (mime == "image/jpeg")
        return 1;
    if (mime == "image/png")
        return 2;
    if (mime == "image/gif")
        return 3;
    if (mime == "image/x-portable-bitmap" && what.find("rawbits") != std::string::npos)
        return 4;
    return 0;
}

TEST_F(Picsniff, StatusMatchesLibmagicForImagesOfImageMagickAndNetpbm) {
    const std::string im = "/usr/bin/convert -size 8x8 xc:gray50 ";
    const std::string pgm = "/usr/bin/pgmmake 0.5 8 8", ppm = "/usr/bin/ppmmake red 8 8";
    struct Image {
        const char *name;
        std::string make; // shell command; $OUT is the file
    };
    const Image images[] = {
        {"im.jpg", im + "\"$OUT\""},
        {"im.png", im + "\"$OUT\""},
        {"im.gif", im + "\"$OUT\""},
        {"im.pbm", im + "\"$OUT\""},
        {"im_plain.pbm", im + "-compress none \"$OUT\""},
        {"im.pgm", im + "\"$OUT\""},
        {"im.bmp", im + "\"$OUT\""},
        {"im.tif", im + "\"$OUT\""},
        {"netpbm.jpg", pgm + " | /usr/bin/pnmtojpeg > \"$OUT\""},
        {"netpbm.png", pgm + " | /usr/bin/pnmtopng > \"$OUT\""},
        {"netpbm.gif", ppm + " | /usr/bin/pamtogif > \"$OUT\""},
        {"netpbm.pbm", "/usr/bin/pbmmake 8 8 > \"$OUT\""},
        {"netpbm_plain.pbm", "/usr/bin/pbmmake -plain 8 8 > \"$OUT\""},
        {"netpbm.pgm", pgm + " > \"$OUT\""},
        {"netpbm.bmp", ppm + " | /usr/bin/ppmtobmp > \"$OUT\""},
        {"netpbm.tif", ppm + " | /usr/bin/pamtotiff > \"$OUT\""},
    };
    std::set<int> seen;
    for (const Image &img : images) {
        SCOPED_TRACE(img.name);
        std::string out = path(img.name);
        auto made = testproc::run({"/usr/bin/env", "OUT=" + out, "/bin/sh", "-c", img.make});
        ASSERT_EQ(made.status, 0) << made.err;
        int expected = expected_from_libmagic(out);
        EXPECT_EQ(sniff(out).status, expected);
        seen.insert(expected);
    }
    // Each answer is reached, so libmagic did see the formats meant.
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4}));
}

TEST_F(Picsniff, SignatureEdgeCasesGiveTheirFormat) {
    using namespace std::string_literals;
    struct Case {
        const char *name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"empty file", "", 0},
        {"P4 and line feed", "P4\n", 4},
        {"P4 and x", "P4x", 0},
        {"P4 and space", "P4 ", 4},
        {"P4 and carriage return", "P4\r", 4},
        {"P4 and 0x80", "P4\x80"s, 0},
        {"P4 and 0x85", "P4\x85"s, 0},
        {"P4 and 0xA0", "P4\xa0"s, 0},
        {"P4 and 0xFF", "P4\xff"s, 0},
        {"P5 and line feed", "P5\n", 0},
        {"P4 alone", "P4", 0},
        {"first 7 PNG bytes", "\x89PNG\r\n\x1a"s, 0},
        {"PNG signature", "\x89PNG\r\n\x1a\n"s, 2},
        {"5 bytes of GIF", "GIF89", 0},
        {"6 bytes of GIF", "GIF89a", 3},
        {"GIF and anything", "GIFxyz", 3},
        {"FF D8 alone", "\xff\xd8"s, 1},
        {"FF D8 before a PNG signature", "\xff\xd8\x89PNG\r\n\x1a\n"s, 1},
        {"FF alone", "\xff"s, 0},
        {"NUL bytes", "\0\0\0\0\0\0\0\0"s, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sniff(write("f", c.bytes)).status, c.status);
    }
}

// All 256 third bytes through the signature test itself (a process each
// would take minutes); the process cases above cover the same bytes' ends.
TEST(PicsniffClassify, P4IsPbmOnlyBeforeAnAsciiWhiteSpace) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const uint8_t head[3] = {'P', '4', static_cast<uint8_t>(b)};
        bool space = b == ' ' || (b >= '\t' && b <= '\r');
        EXPECT_EQ(picsniff::classify(head), space ? picsniff::Pbm : picsniff::Unknown);
    }
}

TEST_F(Picsniff, WritesItsDiagnosticLinesOnStandardErrorOnly) {
    auto found = sniff(write("f.png", std::string("\x89PNG\r\n\x1a\n", 8)));
    EXPECT_EQ(found.status, 2);
    EXPECT_EQ(found.out, "");
    EXPECT_EQ(found.err, "picsniff, init\npicsniff, found 2\n");

    auto none = testproc::run({PICSNIFF_PATH});
    EXPECT_EQ(none.status, 255);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "picsniff, init\npicsniff, missing input file\n"
                        "picsniff, ret: <0: error, 0: unknown, 1: jpeg, 2: png, 3: gif, 4: pbm\n");

    std::string missing = path("missing.jpg");
    auto gone = sniff(missing);
    EXPECT_EQ(gone.status, 254);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, "picsniff, init\npicsniff, failed to open " + missing +
                            ", err: No such file or directory\n");
}

TEST_F(Picsniff, IgnoresHangUpInterruptTerminateAndPipeSignalsAndReadsAFifo) {
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The test's end is open before picsniff starts: a writer that has not
    // written yet, so the reads wait.
    int fd = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    testproc::Options o;
    o.in = testproc::Stream::Null;
    o.out = testproc::Stream::Pipe;
    o.err = testproc::Stream::Pipe;
    testproc::Process p = testproc::Process::spawn({PICSNIFF_PATH, fifo}, o);
    // The signals are ignored before the init line.
    ASSERT_TRUE(p.wait_for_errors("picsniff, init\n"));
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGTTOU, SIGRTMIN})
        ASSERT_EQ(kill(p.pid(), sig), 0);
    // A FIFO cannot seek back: the signatures must all see the first bytes.
    // The end stays open until picsniff is done, which may open the FIFO
    // only now: the bytes of a FIFO that nobody holds open are gone.
    ASSERT_EQ(::write(fd, "\x89PNG\r\n\x1a\n", 8), 8);
    EXPECT_EQ(p.wait(), 2);
    close(fd);
    EXPECT_EQ(p.errors(), "picsniff, init\npicsniff, found 2\n");
}

TEST_F(Picsniff, AFifoWithoutWriterReadsAsEmpty) {
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto r = sniff(fifo);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "picsniff, init\npicsniff, found 0\n");
}

TEST_F(Picsniff, TheAnswerIsTheStatusWhereverStandardOutputGoes) {
    const std::string png = write("f.png", std::string("\x89PNG\r\n\x1a\n", 8));
    using testproc::Output;
    for (Output to : {Output::Pipe, Output::Full, Output::Closed}) {
        SCOPED_TRACE(static_cast<int>(to));
        auto r = testproc::run_output_to(to, {PICSNIFF_PATH, png});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "picsniff, init\npicsniff, found 2\n");
    }
}

} // namespace
