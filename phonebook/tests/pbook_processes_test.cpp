// Two processes using the library at once: while one operation runs, another
// process's read or write is refused, so neither can replace or remove the
// other's exchange files and report "ok" for a book that was not stored or
// not read.
#include <sys/file.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>
#include <memory>

#include "pbook_test_util.h"
#include "peers.h"

namespace {

using namespace pbtest;

// A second process, forked while this one has no operation, that runs one
// step on each command and reports the calls' results; as another user when
// uid is given.
class OtherProcess {
public:
    explicit OtherProcess(uid_t uid = static_cast<uid_t>(-1)) {
        if (pipe(cmd_) != 0 || pipe(res_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(cmd_[1]);
            close(res_[0]);
            if (uid != static_cast<uid_t>(-1) && (setgid(uid) != 0 || setuid(uid) != 0))
                _exit(1);
            serve();
        }
        close(cmd_[0]);
        close(res_[1]);
    }
    ~OtherProcess() {
        close(cmd_[1]);
        close(res_[0]);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    // Ends the process at once, whatever it runs.
    void kill_now() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // 't': try a read and a write start; 'w': a write start alone; 'f': a
    // whole write of book 9 whose import is started.
    std::vector<int> run(char step) {
        std::vector<int> out;
        if (write(cmd_[1], &step, 1) != 1)
            return out;
        signed char r[2];
        ssize_t n = read(res_[0], r, sizeof r);
        for (ssize_t i = 0; i < n; ++i)
            out.push_back(r[i]);
        return out;
    }

private:
    [[noreturn]] void serve() {
        auto contact = [](mxml_node_t *, const char *, const char *, int, void *) { return 0; };
        auto done = [](int, int, int, int, int, void *) {};
        char step;
        while (read(cmd_[0], &step, 1) == 1) {
            signed char r[2];
            ssize_t n = 1;
            if (step == 't') {
                r[0] = static_cast<signed char>(
                    tqpbook_read(5, nullptr, contact, nullptr, done, nullptr));
                r[1] = static_cast<signed char>(tqpbook_write_start(9, "Nine"));
                n = 2;
            } else if (step == 'f') {
                auto written = [](int, void *) {};
                r[0] = static_cast<signed char>(
                    tqpbook_write_start(9, "Nine") == 0 &&
                            tqpbook_write_contact("<contact><id>91</id></contact>\n") == 0
                        ? tqpbook_write_finish(written, nullptr)
                        : -9);
            } else {
                r[0] = static_cast<signed char>(tqpbook_write_start(9, "Nine"));
            }
            if (write(res_[1], r, static_cast<size_t>(n)) != n)
                break;
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int cmd_[2] = {-1, -1};
    int res_[2] = {-1, -1};
};

class PhonebookProcesses : public ContactdTest {};

struct Outcome {
    bool done = false;
    int status = -1;
    int created = 0;
    int contacts = 0;
};

// Callbacks that note an operation's outcome in the Outcome they are given.
int count_contact(mxml_node_t *, const char *, const char *, int, void *c) {
    ++static_cast<Outcome *>(c)->contacts;
    return 0;
}
void note_read(int status, int, int, int, int, void *c) {
    auto *o = static_cast<Outcome *>(c);
    o->done = true;
    o->status = status;
}
void note_write(int status, void *c) {
    auto *o = static_cast<Outcome *>(c);
    o->done = true;
    o->status = status;
}

TEST_F(PhonebookProcesses, AnotherProcessIsRefusedWhileAnOperationRuns) {
    auto contact = count_contact;
    auto read_done = [](int status, int created, int, int, int, void *c) {
        auto *o = static_cast<Outcome *>(c);
        o->done = true;
        o->status = status;
        o->created = created;
    };
    auto write_done = note_write;
    struct Case {
        const char *name;
        bool read; // this process reads book 5, else writes book 6
        bool held_open; // a write stays open (not yet finished) while the other tries
    } cases[] = {
        {"a read whose export runs", true, false},
        {"a write still open", false, true},
        {"a write whose import runs", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(kStore);
        std::filesystem::create_directories(kStore);
        store_book(5, fixture("export_five.xml"));
        OtherProcess other;
        Outcome out;
        if (c.read) {
            hold();
            ASSERT_EQ(tqpbook_read(5, nullptr, contact, &out, read_done, &out), 0);
        } else {
            ASSERT_EQ(tqpbook_write_start(6, "Six"), 0);
            ASSERT_EQ(tqpbook_write_contact("<contact><id>61</id></contact>\n"), 0);
            if (!c.held_open) {
                hold();
                ASSERT_EQ(tqpbook_write_finish(write_done, &out), 0);
            }
        }
        // -2: another read or write runs; -1 for the write likewise.
        EXPECT_EQ(other.run('t'), (std::vector<int>{-2, -1}));
        if (c.held_open)
            ASSERT_EQ(tqpbook_write_finish(write_done, &out), 0);
        else
            release();
        ASSERT_TRUE(run_loop_until([&] { return out.done; }));
        EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
        if (c.read) {
            EXPECT_EQ(out.contacts, 5);
        } else {
            std::string stored = slurp(std::string(kStore) + "/book6.xml");
            EXPECT_NE(stored.find("<id>61</id>"), std::string::npos) << stored;
            EXPECT_FALSE(exists_nofollow(std::string(kStore) + "/book9.xml"));
        }
        // Once the operation is over the other process may start its own.
        EXPECT_EQ(other.run('w'), std::vector<int>{0});
        std::filesystem::remove(kImportPath);
    }
}

using hgtest::kNobody;
using hgtest::OtherUser;

// Whatever another user leaves or holds at the lock path never keeps this
// user's reads and writes out: it is replaced, and the book is read and
// written.
TEST_F(PhonebookProcesses, AnotherUsersLockNeverBlocksTheBook) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user is played by a child that needs root to change user";
    constexpr const char kLock[] = "/var/tmp/tqpbook.lock";
    ASSERT_EQ(chmod("/var/tmp", 01777), 0);
    auto held_file = [&] {
        int fd = open(kLock, O_RDWR | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && flock(fd, LOCK_EX) == 0; // kept open: held
    };
    auto folder_with_file = [&] {
        return mkdir(kLock, 0755) == 0 &&
               close(open("/var/tmp/tqpbook.lock/f", O_CREAT | O_WRONLY, 0600)) == 0;
    };
    enum class Left { kLiveOperation, kHeldFile, kFolderWithFile };
    struct Case {
        const char *name;
        Left left;
    } cases[] = {
        {"another user's live operation", Left::kLiveOperation},
        {"another user's lock file it holds", Left::kHeldFile},
        {"another user's folder holding a file", Left::kFolderWithFile},
    };
    auto contact = count_contact;
    auto read_done = note_read;
    auto write_done = note_write;
    store_book(5, fixture("export_five.xml"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(kLock);
        std::unique_ptr<OtherProcess> other;
        std::unique_ptr<OtherUser> holder;
        switch (c.left) {
        case Left::kLiveOperation:
            other = std::make_unique<OtherProcess>(kNobody);
            ASSERT_EQ(other->run('w'), std::vector<int>{0}); // its write stays open
            break;
        case Left::kHeldFile: holder = std::make_unique<OtherUser>(held_file); break;
        case Left::kFolderWithFile: holder = std::make_unique<OtherUser>(folder_with_file); break;
        }
        if (holder) {
            ASSERT_TRUE(holder->made());
        }
        struct stat theirs {};
        ASSERT_EQ(lstat(kLock, &theirs), 0);
        ASSERT_EQ(theirs.st_uid, kNobody);
        Outcome read;
        ASSERT_EQ(tqpbook_read(5, nullptr, contact, &read, read_done, &read), 0);
        ASSERT_TRUE(run_loop_until([&] { return read.done; }));
        EXPECT_EQ(read.status, TQPBOOK_STATUS_OK);
        EXPECT_EQ(read.contacts, 5);
        Outcome wrote;
        ASSERT_EQ(tqpbook_write_start(6, "Six"), 0);
        ASSERT_EQ(tqpbook_write_contact("<contact><id>61</id></contact>\n"), 0);
        ASSERT_EQ(tqpbook_write_finish(write_done, &wrote), 0);
        ASSERT_TRUE(run_loop_until([&] { return wrote.done; }));
        EXPECT_EQ(wrote.status, TQPBOOK_STATUS_OK);
        EXPECT_NE(slurp(std::string(kStore) + "/book6.xml").find("<id>61</id>"), std::string::npos);
        struct stat now {};
        ASSERT_EQ(lstat(kLock, &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_uid, 0u);
        std::filesystem::remove(kImportPath);
    }
}

// A writer killed while its import runs: the run keeps the lock, so the next
// write is refused until the run has stored the killed writer's book, and
// the next write told ok is stored as written.
TEST_F(PhonebookProcesses, AWriterKilledDuringItsImportKeepsOthersOutUntilTheRunEnds) {
    hold();
    OtherProcess writer;
    ASSERT_EQ(writer.run('f'), std::vector<int>{0}); // its import runs, held
    writer.kill_now();
    EXPECT_EQ(tqpbook_write_start(6, "Six"), -1) << "the orphaned run no longer holds the lock";
    auto contact = [](mxml_node_t *, const char *, const char *, int, void *) { return 0; };
    auto read_done = [](int, int, int, int, int, void *) {};
    EXPECT_EQ(tqpbook_read(5, nullptr, contact, nullptr, read_done, nullptr), -2);
    release();
    // The run ends on its own: the lock comes free then.
    bool started = false;
    for (int i = 0; i < 3000 && !started; ++i) {
        started = tqpbook_write_start(6, "Six") == 0;
        if (!started)
            csock_select(10);
    }
    ASSERT_TRUE(started);
    EXPECT_NE(slurp(std::string(kStore) + "/book9.xml").find("<id>91</id>"), std::string::npos)
        << "the killed writer's run stored its book before the lock came free";
    Outcome wrote;
    ASSERT_EQ(tqpbook_write_contact("<contact><id>61</id></contact>\n"), 0);
    ASSERT_EQ(tqpbook_write_finish(note_write, &wrote), 0);
    ASSERT_TRUE(run_loop_until([&] { return wrote.done; }));
    EXPECT_EQ(wrote.status, TQPBOOK_STATUS_OK);
    std::string six = slurp(std::string(kStore) + "/book6.xml");
    EXPECT_NE(six.find("<id>61</id>"), std::string::npos) << six;
    EXPECT_EQ(six.find("<id>91</id>"), std::string::npos) << six;
}

// Whatever is left in the lock file's place that is not a regular file (a
// link, a directory) is nobody's lock: it is made anew, and the book is read.
TEST_F(PhonebookProcesses, WhatIsLeftAtTheLockPathDoesNotBlockTheBook) {
    constexpr const char kLock[] = "/var/tmp/tqpbook.lock";
    const std::string target = "/var/tmp/lock_link_target";
    struct Case {
        const char *name;
        std::function<void()> leave;
    } cases[] = {
        {"a link to nowhere", [&] { ASSERT_EQ(symlink("/nowhere", kLock), 0); }},
        {"a link to a file",
         [&] {
             spit(target, "kept");
             ASSERT_EQ(symlink(target.c_str(), kLock), 0);
         }},
        {"a directory", [&] { ASSERT_EQ(mkdir(kLock, 0700), 0); }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(kLock, 0600), 0); }},
    };
    auto contact = count_contact;
    auto read_done = note_read;
    store_book(5, fixture("export_five.xml"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(kLock);
        c.leave();
        Outcome out;
        ASSERT_EQ(tqpbook_read(5, nullptr, contact, &out, read_done, &out), 0);
        struct stat st {};
        ASSERT_EQ(lstat(kLock, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ASSERT_TRUE(run_loop_until([&] { return out.done; }));
        EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
        EXPECT_EQ(out.contacts, 5);
    }
    // What a link led to is left alone.
    EXPECT_EQ(slurp(target), "kept");
    std::filesystem::remove(target);
}

} // namespace
