// Two processes using the library at once: while one operation runs, another
// process's read or write is refused, so neither can replace or remove the
// other's exchange files and report "ok" for a book that was not stored or
// not read.
#include <sys/wait.h>

#include <functional>

#include "pbook_test_util.h"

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
    // 't': try a read and a write start; 'w': a write start alone.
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

TEST_F(PhonebookProcesses, AnotherProcessIsRefusedWhileAnOperationRuns) {
    auto contact = [](mxml_node_t *, const char *, const char *, int, void *c) {
        ++static_cast<Outcome *>(c)->contacts;
        return 0;
    };
    auto read_done = [](int status, int created, int, int, int, void *c) {
        auto *o = static_cast<Outcome *>(c);
        o->done = true;
        o->status = status;
        o->created = created;
    };
    auto write_done = [](int status, void *c) {
        auto *o = static_cast<Outcome *>(c);
        o->done = true;
        o->status = status;
    };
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

// A root caller meets a lock file of another user that user's operation
// holds: it is refused as busy and leaves the file, never making a lock of
// its own beside the live one.
TEST_F(PhonebookProcesses, RootLeavesTheLockOfAnotherUsersLiveOperation) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user is played by a child that needs root to change user";
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chmod("/var/tmp", 01777), 0);
    std::filesystem::remove("/var/tmp/tqpbook.lock");
    OtherProcess other(kNobody);
    ASSERT_EQ(other.run('w'), std::vector<int>{0}); // its write stays open
    struct stat held {};
    ASSERT_EQ(lstat("/var/tmp/tqpbook.lock", &held), 0);
    ASSERT_EQ(held.st_uid, kNobody);
    auto contact = [](mxml_node_t *, const char *, const char *, int, void *) { return 0; };
    auto done = [](int, int, int, int, int, void *) {};
    EXPECT_EQ(tqpbook_read(5, nullptr, contact, nullptr, done, nullptr), -2);
    EXPECT_EQ(tqpbook_write_start(6, "Six"), -1);
    struct stat now {};
    ASSERT_EQ(lstat("/var/tmp/tqpbook.lock", &now), 0);
    EXPECT_EQ(now.st_ino, held.st_ino);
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
    auto contact = [](mxml_node_t *, const char *, const char *, int, void *c) {
        ++static_cast<Outcome *>(c)->contacts;
        return 0;
    };
    auto read_done = [](int status, int, int, int, int, void *c) {
        auto *o = static_cast<Outcome *>(c);
        o->done = true;
        o->status = status;
    };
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
