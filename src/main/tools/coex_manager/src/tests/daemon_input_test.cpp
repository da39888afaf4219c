// Input of coex_manager from other processes: inter-process messages (empty,
// control words with their counters, unknown words, texts that end early or
// lack their terminator, the status block update) and the debug keyboard
// through a pseudo-terminal.
#include <coex/coex_layout.h>
#include <lineshm/lineshm.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace {

using coextest::count_of;
using coextest::kLocal;

// Prefix of the daemon's main-module error lines. A case's expected log text is searched for right
// after it, and a case that expects no text requires the prefix not to appear at all.
constexpr const char *kMain = "[coex_manager main][ERR]";

class Input : public coextest::DaemonTest {
protected:
    // The simulators are started here for every test in this fixture and its subclasses, and each
    // test or subclass then starts the daemon itself.
    void SetUp() override {
        DaemonTest::SetUp();
        start_sims();
    }
    // Tests call this and drop the reply before a step, so the next call shows what that step
    // sent. A reply of just "requests" means nothing was sent.
    std::string requests() { return plc_sim.cmd("requests"); }
};

struct Message {
    const char *what;
    std::string bytes; // as sent, terminator included where there is one
    const char *log; // expected log text ("" for none)
    const char *counter; // the counter it raises, or nullptr
};

TEST_F(Input, MessagesAreCountedOrAnsweredInTheLog) {
    start_daemon();
    to_monitoring();
    using namespace std::string_literals;
    // The s literals keep embedded and trailing zero bytes, which a plain C string would cut at
    // the first zero. In "text ending early", 14 + 1 + 5 + 1 = 21 bytes are sent and strlen stops
    // at 14, as the expected log line reports.
    const std::vector<Message> cases = {
        {"empty", "", "Received vekipc event: Size 0, strlen 0\n", nullptr},
        {"start", "coex_ctrl start\0"s, "", "CmdStart"},
        {"stop", "coex_ctrl stop\0"s, "", "CmdStop"},
        {"default", "coex_ctrl default\0"s, "", "CmdDefault"},
        {"tabs between the words", "coex_ctrl\tstop\0"s, "", "CmdStop"},
        {"unknown value", "coex_ctrl pause\0"s, "Vekipc: Unknown value for 'coex_ctrl'.\n",
         nullptr},
        {"no value", "coex_ctrl\0"s, "Vekipc: Unknown value for 'coex_ctrl'.\n", nullptr},
        {"only blanks", " \t \0"s, "Vekipc: Stringlist empty.\n", nullptr},
        {"another first word", "coex_status start\0"s, "", nullptr},
        // The last byte is the terminator's place: "coex_ctrl sto".
        {"no terminator", "coex_ctrl stop"s, "Vekipc: Unknown value for 'coex_ctrl'.\n", nullptr},
        {"text ending early", "coex_ctrl stop\0later\0"s,
         "Received vekipc event: Size 21, strlen 14\n", "CmdStop"},
    };
    // Counters are compared before and after each case rather than as absolute values, because
    // earlier cases have already raised them.
    for (const Message &m : cases) {
        SCOPED_TRACE(m.what);
        auto before = status();
        size_t log_at = log().size();
        send_raw(m.bytes);
        advance(30); // whatever the message started ends
        auto after = status();
        for (const char *c : {"CmdStart", "CmdStop", "CmdDefault"}) {
            // Only the counter the case names rises by one. For "stop", CmdStop must be before + 1
            // while CmdStart and CmdDefault stay as they were.
            unsigned want = std::stoul(before[c]) + (m.counter && !strcmp(m.counter, c) ? 1 : 0);
            EXPECT_EQ(std::stoul(after[c]), want) << c;
        }
        // Only log text added since this case began is searched, so lines from earlier cases
        // cannot match.
        std::string added = log().substr(log_at);
        if (*m.log)
            EXPECT_NE(added.find(std::string(kMain) + m.log), std::string::npos) << added;
        else
            EXPECT_EQ(added.find(kMain), std::string::npos) << added;
        EXPECT_TRUE(daemon.running());
    }
    EXPECT_EQ(field("StateP1"), "1") << "the start ran";
    EXPECT_EQ(field("StateDefault"), "1") << "the default ran";
}

TEST_F(Input, TheStatusBlockUpdateWritesTheFourSetupsAgain) {
    start_daemon();
    advance(4); // the adapters are known (to the setups, not yet to the block)
    dsl_shm_if *h = nullptr;
    ASSERT_EQ(dsl_shared_memory_interface_register(COEX_STATUS_KEY, COEX_STATUS_SIZE, &h), 0);
    // The block is written under the writer lock, and the lock is released before the fields are
    // read back.
    ASSERT_EQ(dsl_shared_memory_interface_writer_try_lock(h, "test"), 0);
    auto *b = static_cast<SCoexStatusBlock *>(dsl_shared_memory_interface_address(h));
    // Filling every setup with 0x5a makes a later rewrite visible; the check below confirms the
    // junk is what shows before the update.
    std::memset(b->setup, 0x5a, sizeof b->setup);
    dsl_shared_memory_interface_writer_unlock(h, "test");
    EXPECT_EQ(field("Dev0Mac", 0), "5a:5a:5a:5a:5a:5a");
    // After the update, setup 0 carries the local MAC again, and setups 1 and 2 show the cleared
    // values (status 4, mask all ones).
    send("coex_shm_update");
    EXPECT_EQ(field("Dev0Mac", 0), kLocal);
    EXPECT_EQ(field("Dev0Stat", 1), "4") << "the other setups as cleared";
    EXPECT_EQ(field("Ctrl0Mask", 2), "0xffffffff");
    dsl_shared_memory_interface_unregister(h);
}

// A pseudo-terminal whose far end is the daemon's standard input.
class Keyboard : public Input {
protected:
    void SetUp() override {
        Input::SetUp();
        // The master is opened, granted and unlocked before the slave can be opened by its name.
        // O_NOCTTY keeps either end from becoming the test's controlling terminal.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        termios t{};
        tcgetattr(slave_, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO); // no echo for nobody to read
        tcsetattr(slave_, TCSANOW, &t);
        // The slave end becomes the daemon's standard input, read because of -K.
        start_daemon({"-K"}, slave_);
    }
    void TearDown() override {
        // The daemon is stopped first, and only then are both terminal ends closed.
        Input::TearDown();
        close(master_);
        close(slave_);
    }
    void key(const std::string &line) {
        std::string l = line + "\n";
        // A short write fails the test. The newline is what completes the line.
        ASSERT_EQ(write(master_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
        settle();
    }
    int master_ = -1, slave_ = -1;
};

TEST_F(Keyboard, KeysStartStopResetCoupleBackOffAndSetTheIndex) {
    to_monitoring();
    requests();
    key("S");
    EXPECT_EQ(field("StateP1"), "1") << "S starts a run";
    EXPECT_EQ(field("CmdStart"), "0") << "without the counter";
    key("D");
    advance(1);
    EXPECT_EQ(field("UiCtrl"), "stopped") << "D stops it";
    requests();
    // The setup index cycles through 4. f, a and the number each move it on by one, while b does
    // not, so after 7 it is set + 3.
    unsigned set = std::stoul(field("CrntSet"));
    key("f");
    // Each of the two adapters gets one reset request, hence two matches.
    EXPECT_EQ(count_of(requests(), " 6:17"), 2u) << "f resets every adapter";
    EXPECT_EQ(std::stoul(field("CrntSet")), (set + 1) % 4) << "and begins a cleared setup";
    key("a");
    EXPECT_EQ(count_of(requests(), " 5:17"), 2u) << "a couples every adapter";
    EXPECT_EQ(std::stoul(field("CrntSet")), (set + 2) % 4);
    key("b");
    EXPECT_EQ(last_bands(), "bands 0:15:19000000:15") << "b backs adapter 0 off";
    advance(1);
    requests();
    key("7");
    EXPECT_EQ(count_of(requests(), " 7:20"), 1u) << "a number sets adapter 0's PSD index";
    EXPECT_EQ(std::stoul(field("CrntSet")), (set + 3) % 4);
    key("");
    EXPECT_EQ(requests(), "requests") << "an empty line does nothing";
}

// Standard input from a pipe, which hands a write over whole.
class PipedKeys : public Input {
protected:
    void SetUp() override {
        Input::SetUp();
        // The read end of the pipe is the daemon's standard input, and the test writes to the
        // other end.
        ASSERT_EQ(pipe(fds_), 0);
        start_daemon({"-K"}, fds_[0]);
    }
    void TearDown() override {
        Input::TearDown();
        close(fds_[0]);
        close(fds_[1]);
    }
    void keys(const std::string &bytes) {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        settle();
    }
    unsigned setup() { return std::stoul(field("CrntSet")); }
    int fds_[2] = {-1, -1};
};

TEST_F(PipedKeys, EachLineActsOnceWhateverTheReadsAndALongLineOnlyByItsFirstCharacters) {
    to_monitoring();
    requests();
    unsigned set = setup();
    // Two lines arriving in one write must both act.
    keys("f\na\n");
    std::string r = requests();
    EXPECT_EQ(count_of(r, " 6:17"), 2u) << "f resets both adapters";
    EXPECT_EQ(count_of(r, " 5:17"), 2u) << "a, the second line of the write, couples them";
    EXPECT_EQ(setup(), (set + 2) % 4);
    // The line is 200 bytes long. Only its leading 7 acts, and the 199 a's after it must not each
    // couple the adapters.
    keys("7" + std::string(199, 'a') + "\n");
    r = requests();
    EXPECT_EQ(count_of(r, " 7:20"), 1u) << "the line sets the PSD index once";
    EXPECT_EQ(count_of(r, " 5:17"), 0u) << "its rest is dropped, not taken as keys";
    EXPECT_EQ(setup(), (set + 3) % 4);
    // Without a newline, nothing may be sent yet.
    keys("f");
    EXPECT_EQ(requests(), "requests") << "half a line waits for its end";
    keys("\n");
    EXPECT_EQ(count_of(requests(), " 6:17"), 2u);
}

TEST_F(Keyboard, TheEndOfTheInputLeavesTheDaemonRunning) {
    // Closing the master ends the daemon's terminal input. Opening /dev/null leaves TearDown a
    // descriptor to close.
    close(master_);
    master_ = open("/dev/null", O_RDONLY);
    advance(10);
    EXPECT_TRUE(daemon.running());
    // The input ending must not start a run.
    EXPECT_EQ(field("UiCtrl"), "stopped");
}

} // namespace
