// Three processes writing, reading and exporting phone books through the
// library against the contactd stand-in, killed at random, while another user
// plants and holds files at the library's fixed paths.
//
// Invariants: every write told ok is stored (unless a later write replaced
// it); a read told ok sees one whole book that was written for its owner,
// never another user's; no operation is refused as busy while none of this
// user's runs; every operation ends within its bound.
#include <campaign/campaign.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <tqpbook/tqpbook.h>
#include <vekcsock/csock.h>

namespace {

using campaign::Json;
using campaign::Rng;
using campaign::Verdict;

constexpr const char kStore[] = "/var/tmp/contactd.store";
// The three fixed paths another user may plant at; the constructor removes all of them before the
// slots start, so a plant left by an earlier sequence cannot leak into this one.
constexpr const char kLock[] = "/var/tmp/tqpbook.lock";
constexpr const char kExport[] = "/var/tmp/contactd.export";
constexpr const char kImport[] = "/var/tmp/pbook.xml";
// The user and group id nobody_main takes for the plants, so the planted files belong to a user
// other than the one running the library.
constexpr uid_t kNobody = 65534;
// Each slot has at most one write or read in flight; owners 0 to 2 are what steps pick from and
// what finish checks one by one.
constexpr int kSlots = 3;
constexpr int kOwners = 3;
// Bound on one operation's outcome (the library's own bound on a run is 30 s).
constexpr int kOutcomeMs = 40000;

// ---- The slot processes: each uses the library and obeys one-line commands ----

// Sends a line over fd (best effort: the other end may be gone).
void say(int fd, const std::string &line) {
    // The peer splits input at newlines, so every line ends with one. MSG_NOSIGNAL keeps a closed
    // peer from raising SIGPIPE here; the result is dropped.
    std::string l = line + "\n";
    (void)!send(fd, l.data(), l.size(), MSG_NOSIGNAL);
}

// The library's callbacks get only the user pointer, passed as nullptr here, so a slot keeps its
// reply socket and the ids of the read in progress in this process-wide object.
struct SlotState {
    int fd = -1;
    std::vector<std::string> ids;
};
SlotState g_slot;

// A contact without an id is kept as an empty string, which whole_book then rejects as never
// written.
int on_contact(mxml_node_t *, const char *id, const char *, int, void *) {
    g_slot.ids.push_back(id ? id : "");
    return 0;
}

// Replies "D status count id..."; outcome() compares count with the number of ids that follow. The
// ids are cleared so the next read starts empty.
void on_read_done(int status, int, int, int, int, void *) {
    std::string line = "D " + std::to_string(status) + " " + std::to_string(g_slot.ids.size());
    for (const std::string &id : g_slot.ids)
        line += " " + id;
    g_slot.ids.clear();
    say(g_slot.fd, line);
}

// A write's outcome carries only its status; outcome() maps it to "ok" or "error".
void on_write_done(int status, void *) { say(g_slot.fd, "D " + std::to_string(status)); }

// Commands: "W owner tag n delay stop" (stop 1: the write is left open after
// half its contacts), "R owner delay". Replies "S rc" at once, "D ..." when
// the outcome arrives.
[[noreturn]] void slot_main(int fd) {
    // Each pass calls csock_select(5) and then does a non-blocking recv, so the loop keeps turning
    // whether or not a command has come.
    g_slot.fd = fd;
    std::string pending;
    for (;;) {
        csock_select(5);
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // A zero-byte read means the parent closed its end (stop_slot closes before it kills), so
        // the slot ends. A negative result, such as no data yet, just goes round again.
        if (n == 0)
            _exit(0);
        if (n > 0)
            pending.append(buf, static_cast<size_t>(n));
        // Only whole lines are taken; a partial command stays in pending until its newline
        // arrives.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::istringstream in(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            char op = 0;
            in >> op;
            if (op == 'W') {
                int owner = 0, tag = 0, count = 0, delay = 0, stop = 0;
                in >> owner >> tag >> count >> delay >> stop;
                // The delay travels as an environment variable and is overwritten by each command,
                // so a delay from an earlier command never carries over.
                setenv("CONTACTD_DELAY_MS", std::to_string(delay).c_str(), 1);
                // A refused start is reported as "S start rc"; the parent treats rc -1 as a busy
                // refusal and any other value as a failure.
                int rc = tqpbook_write_start(owner, "Book");
                if (rc != 0) {
                    say(fd, "S start " + std::to_string(rc));
                    continue;
                }
                // With stop set, only half the contacts are written and the write is never
                // finished. For example, count 20 writes w<tag>-0 to w<tag>-9; count 1 writes
                // none.
                int upto = stop ? count / 2 : count;
                for (int i = 0; i < upto && rc == 0; ++i) {
                    std::string c = "<contact><id>w" + std::to_string(tag) + "-" +
                                    std::to_string(i) + "</id><name>Name " + std::to_string(i) +
                                    "</name></contact>\n";
                    rc = tqpbook_write_contact(c.c_str());
                }
                // Both a failed contact and a deliberate stop answer "S open rc"; the parent fails
                // the run on a nonzero rc and otherwise marks the write open.
                if (rc != 0 || stop) {
                    say(fd, "S open " + std::to_string(rc));
                    continue;
                }
                // Finish answers at once with its rc; the outcome comes later through
                // on_write_done as a "D" line.
                say(fd, "S finish " + std::to_string(tqpbook_write_finish(on_write_done, nullptr)));
            } else if (op == 'R') {
                int owner = 0, delay = 0;
                in >> owner >> delay;
                setenv("CONTACTD_DELAY_MS", std::to_string(delay).c_str(), 1);
                say(fd, "S read " + std::to_string(tqpbook_read(owner, nullptr, on_contact, nullptr,
                                                                on_read_done, nullptr)));
            }
        }
    }
}

// ---- Another user's plants --------------------------------------------------------

// The forged book another user offers for owner.
std::string forged_export(int owner) {
    // The forged id does not fit the w<tag>-<n> form, and check_stored also searches the stored
    // text for "forged".
    return "<?xml version=\"1.0\"?>\n<phonebooks><phonebook owner=\"" + std::to_string(owner) +
           "\"><contact><id>forged-0</id></contact></phonebook></phonebooks>\n";
}

void spit(const char *path, const std::string &bytes) {
    // O_EXCL with O_NOFOLLOW creates the file only where the path is free, never writing through
    // an existing file or link.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        (void)!write(fd, bytes.data(), bytes.size());
        close(fd);
    }
}

// What another user does, as user nobody, until the run ends.
[[noreturn]] void nobody_main(const std::string &what, int owner) {
    // The group is set before the user, because after setuid the process could no longer change
    // its group.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
        _exit(1);
    if (what == "held_lock") {
        // The descriptor is never closed and the process then loops for ever, so the lock stays
        // held until the destructor kills it.
        int fd = open(kLock, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
        if (fd >= 0)
            flock(fd, LOCK_EX);
    } else if (what == "lock_folder") {
        // A directory at the lock's path, with a file in it so it is not empty.
        mkdir(kLock, 0755);
        spit("/var/tmp/tqpbook.lock/kept", "x");
    } else if (what == "import_link") {
        symlink("/var/tmp/nobody_target", kImport);
    } else if (what == "export_fifo") {
        mkfifo(kExport, 0666);
    }
    // The forged export is made again whenever the path is free.
    for (;;) {
        if (what == "forged_export")
            spit(kExport, forged_export(owner));
        // A poll on no descriptors works as a sleep: 2 ms while refilling the forged export, 1 s
        // otherwise.
        poll(nullptr, 0, what == "forged_export" ? 2 : 1000);
    }
}

// ---- The run --------------------------------------------------------------------

struct WriteRecord {
    // The tag is the record's index in writes_. Besides the values listed, write() sets "open" and
    // settle() turns "killed_run" into "orphan_done".
    int owner;
    int tag;
    int count;
    long order; // when its operation took the lock
    std::string outcome; // "ok", "error", "killed_open", "killed_run", "running"
};

class Run {
public:
    // /var/tmp is made sticky and world-writable so the nobody plants can create files there.
    // CONTACTD_PATH's directory goes at the front of PATH, and the environment is set before the
    // slots are forked so they inherit it.
    Run() {
        std::filesystem::remove_all(kStore);
        std::filesystem::create_directories(kStore);
        for (const char *p : {kLock, kExport, kImport})
            std::filesystem::remove_all(p);
        chmod("/var/tmp", 01777);
        std::string dir = std::filesystem::path(CONTACTD_PATH).parent_path();
        const char *path = std::getenv("PATH");
        setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        setenv("CONTACTD_STORE", kStore, 1);
        for (int i = 0; i < kSlots; ++i)
            start_slot(i);
    }
    // Slots are stopped first, then every plant process is killed and reaped.
    ~Run() {
        for (Slot &s : slots_)
            stop_slot(s);
        for (pid_t p : nobody_)
            kill(p, SIGKILL);
        for (pid_t p : nobody_)
            waitpid(p, nullptr, 0);
    }

    // Every step returns a verdict only on failure; nullopt lets the sequence go on.
    std::optional<Verdict> step(const Json &s) {
        const std::string op = s["op"];
        if (op == "write")
            return write(s);
        if (op == "read")
            return read(s);
        if (op == "kill")
            return kill_slot(s["slot"]);
        if (op == "plant")
            return plant(s["what"], s.value("owner", 0));
        if (op == "settle")
            return settle();
        return Verdict::fail("unknown step " + op);
    }

    // The stored books are checked only after settle, once no outcome is awaited and no contactd
    // run is left.
    std::optional<Verdict> finish() {
        if (auto v = settle())
            return v;
        for (int owner = 0; owner < kOwners; ++owner)
            if (auto v = check_stored(owner))
                return v;
        return std::nullopt;
    }

private:
    // in holds received bytes that do not yet make a whole line. open_index is the tag of the open
    // write, which is also its index in writes_. read_order is the order taken when the read
    // started.
    struct Slot {
        pid_t pid = -1;
        int fd = -1;
        std::string in;
        int busy_write = -1; // index into writes_ of the write whose outcome is awaited
        int busy_read = -1; // owner of the read whose outcome is awaited
        long read_order = 0;
        bool open_write = false; // a write left open (not finished)
        int open_index = -1;
    };

    // The child closes the parent's end and never returns from slot_main; SOCK_CLOEXEC keeps these
    // descriptors out of programs the slots execute.
    void start_slot(int i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        pid_t pid = fork();
        if (pid == 0) {
            close(sv[0]);
            slot_main(sv[1]);
        }
        close(sv[1]);
        slots_[i] = Slot{};
        slots_[i].pid = pid;
        slots_[i].fd = sv[0];
    }

    // The socket is closed before the kill, then the child is reaped so no zombie is left.
    void stop_slot(Slot &s) {
        if (s.fd >= 0)
            close(s.fd);
        if (s.pid > 0) {
            kill(s.pid, SIGKILL);
            waitpid(s.pid, nullptr, 0);
        }
        s.fd = -1;
        s.pid = -1;
    }

    // The next line from a slot within ms, or none.
    std::optional<std::string> line_from(Slot &s, int ms) {
        // Time counts only when a 50 ms poll sees nothing, so ms 40000 allows 800 empty polls.
        // With ms 0 the check comes before any poll, so only a line already buffered is returned.
        // A recv of zero or less means the slot is gone.
        for (int waited = 0;;) {
            size_t nl = s.in.find('\n');
            if (nl != std::string::npos) {
                std::string l = s.in.substr(0, nl);
                s.in.erase(0, nl + 1);
                return l;
            }
            if (waited >= ms)
                return std::nullopt;
            pollfd p{s.fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                char buf[65536];
                ssize_t n = recv(s.fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return std::nullopt;
                s.in.append(buf, static_cast<size_t>(n));
            } else {
                waited += 50;
            }
        }
    }

    // Takes every outcome that has arrived; with wait, until none is awaited.
    std::optional<Verdict> collect(bool wait) {
        // Without wait this takes only outcomes already in a slot's buffer and stops at the first
        // slot lacking one. With wait, every awaited outcome must arrive within kOutcomeMs or the
        // run fails.
        for (int i = 0; i < kSlots; ++i) {
            Slot &s = slots_[i];
            while (s.busy_write >= 0 || s.busy_read >= 0) {
                std::optional<std::string> l = line_from(s, wait ? kOutcomeMs : 0);
                if (!l) {
                    if (wait)
                        return Verdict::fail("slot " + std::to_string(i) +
                                             ": no outcome within its bound");
                    break;
                }
                if (auto v = outcome(s, *l))
                    return v;
            }
        }
        return std::nullopt;
    }

    // A write's "D" line only records its result. A failed read is accepted as a clear failure; a
    // read told ok must be one whole earlier book for its owner.
    std::optional<Verdict> outcome(Slot &s, const std::string &line) {
        std::istringstream in(line);
        char d = 0;
        int status = -1;
        in >> d >> status;
        if (d != 'D')
            return Verdict::fail("unexpected line '" + line + "'");
        if (s.busy_write >= 0) {
            writes_[s.busy_write].outcome = status == TQPBOOK_STATUS_OK ? "ok" : "error";
            s.busy_write = -1;
            return std::nullopt;
        }
        int owner = s.busy_read;
        s.busy_read = -1;
        if (status != TQPBOOK_STATUS_OK)
            return std::nullopt; // a clear failure
        size_t n = 0;
        in >> n;
        std::vector<std::string> ids;
        for (std::string id; in >> id;)
            ids.push_back(id);
        if (ids.size() != n)
            return Verdict::fail("read: count and ids differ");
        return whole_book(owner, ids, s.read_order, "read of owner " + std::to_string(owner));
    }

    // Whether ids are exactly the contacts of one write for owner that took
    // the lock before order.
    std::optional<Verdict> whole_book(int owner, const std::vector<std::string> &ids, long order,
                                      const std::string &what) {
        // Every id must have the form w<tag>-<n> and all must share one tag; some write for the
        // owner ordered before the read must then have that tag and exactly count distinct numbers
        // and count ids. For example, write 4 of count 3 accepts w4-0 w4-1 w4-2, but not w4-0 w4-0
        // w4-1, since that has only two distinct numbers. No ids match a write of count 0. The
        // write's own outcome is not consulted.
        static const std::regex id_form("w([0-9]+)-([0-9]+)");
        std::set<int> tags;
        std::set<int> numbers;
        for (const std::string &id : ids) {
            std::smatch m;
            if (!std::regex_match(id, m, id_form))
                return Verdict::fail(what + ": contact '" + id + "' was never written");
            tags.insert(std::stoi(m[1]));
            numbers.insert(std::stoi(m[2]));
        }
        if (tags.size() > 1)
            return Verdict::fail(what + ": contacts of several writes");
        for (const WriteRecord &w : writes_)
            if (w.owner == owner && w.order < order &&
                (tags.empty()
                     ? w.count == 0
                     : w.tag == *tags.begin() && static_cast<int>(numbers.size()) == w.count &&
                           static_cast<int>(ids.size()) == w.count))
                return std::nullopt;
        return Verdict::fail(what + ": not one whole book written for it before");
    }

    // An open write counts as running even though no outcome is awaited for it.
    bool any_running() const {
        for (const Slot &s : slots_)
            if (s.busy_write >= 0 || s.busy_read >= 0 || s.open_write)
                return true;
        return false;
    }

    // A refusal as busy is sound only while one of this user's operations runs.
    std::optional<Verdict> busy_refusal(const std::string &what) {
        // After a kill of a slot that had something in flight, refusals are also accepted until
        // the next settle.
        if (any_running() || killed_since_settle_)
            return std::nullopt;
        return Verdict::fail(what + " refused as busy while nothing of this user runs");
    }

    std::optional<Verdict> write(const Json &st) {
        if (auto v = collect(false))
            return v;
        int i = st["slot"];
        Slot &s = slots_[i];
        // A busy slot skips the step rather than failing it.
        if (s.busy_write >= 0 || s.busy_read >= 0 || s.open_write)
            return std::nullopt;
        // The tag is the current size of writes_, and no record is pushed when the start is
        // refused, so a refused start's tag is reused and tags keep matching indexes.
        int tag = static_cast<int>(writes_.size());
        int owner = st["owner"], count = st["count"], delay = st.value("delay", 0);
        bool stop = st.value("stop", false);
        say(s.fd, "W " + std::to_string(owner) + " " + std::to_string(tag) + " " +
                      std::to_string(count) + " " + std::to_string(delay) + " " +
                      std::to_string(stop ? 1 : 0));
        std::optional<std::string> l = line_from(s, kOutcomeMs);
        if (!l)
            return Verdict::fail("write start gave no answer");
        std::istringstream in(*l);
        std::string S, phase;
        int rc = 0;
        in >> S >> phase >> rc;
        if (phase == "start") {
            if (rc == -1)
                return busy_refusal("write start");
            return Verdict::fail("write start failed: " + *l);
        }
        // The order is taken only once the start succeeded, so later reads compare against it.
        writes_.push_back({owner, tag, count, ++order_, "running"});
        if (phase == "open") {
            if (rc != 0)
                return Verdict::fail("writing contacts failed: " + *l);
            writes_.back().outcome = "open";
            s.open_write = true;
            s.open_index = tag;
            return std::nullopt;
        }
        if (rc != 0)
            return Verdict::fail("write finish failed: " + *l);
        s.busy_write = tag;
        return std::nullopt;
    }

    std::optional<Verdict> read(const Json &st) {
        if (auto v = collect(false))
            return v;
        Slot &s = slots_[static_cast<int>(st["slot"])];
        if (s.busy_write >= 0 || s.busy_read >= 0 || s.open_write)
            return std::nullopt;
        int owner = st["owner"];
        say(s.fd, "R " + std::to_string(owner) + " " + std::to_string(st.value("delay", 0)));
        std::optional<std::string> l = line_from(s, kOutcomeMs);
        if (!l)
            return Verdict::fail("read start gave no answer");
        std::istringstream in(*l);
        std::string S, phase;
        int rc = 0;
        in >> S >> phase >> rc;
        // A read's busy refusal is rc -2, unlike -1 for a write start.
        if (rc == -2)
            return busy_refusal("read");
        if (rc != 0)
            return Verdict::fail("read start failed: " + *l);
        s.busy_read = owner;
        s.read_order = ++order_;
        return std::nullopt;
    }

    // The outcomes of a running or open write are recorded as killed before the slot is replaced
    // with a fresh one; an awaited read is simply dropped with the old slot.
    std::optional<Verdict> kill_slot(int i) {
        if (auto v = collect(false))
            return v;
        Slot &s = slots_[i];
        if (s.busy_write >= 0)
            writes_[s.busy_write].outcome = "killed_run";
        if (s.open_write)
            writes_[s.open_index].outcome = "killed_open";
        if (s.busy_write >= 0 || s.busy_read >= 0 || s.open_write)
            killed_since_settle_ = true;
        stop_slot(s);
        start_slot(i);
        return std::nullopt;
    }

    std::optional<Verdict> plant(const std::string &what, int owner) {
        // The child never returns from nobody_main; the 20 ms pause gives it time to make its
        // file.
        pid_t pid = fork();
        if (pid == 0)
            nobody_main(what, owner);
        nobody_.push_back(pid);
        poll(nullptr, 0, 20); // it has made its file before the next step, mostly
        return std::nullopt;
    }

    // Whether a run of contactd of this sequence (its mount namespace) still
    // goes on: an orphan of a killed slot.
    // contactd itself, or the emulator running it (the target tree): its
    // name, or a word of its command line that names it.
    static bool is_contactd(const std::string &proc) {
        // comm catches contactd itself; the command line catches a process running it under
        // another name, where one word's file name is contactd.
        std::ifstream comm(proc + "/comm");
        std::string name;
        if (comm >> name && name == "contactd")
            return true;
        std::ifstream cmdline(proc + "/cmdline");
        for (std::string word; std::getline(cmdline, word, '\0');)
            if (std::filesystem::path(word).filename() == "contactd")
                return true;
        return false;
    }

    // Only processes in this process's mount namespace count, so runs from other sequences are
    // ignored; zombies, with state Z in the third field of stat, are not running.
    static bool contactd_runs() {
        DIR *d = opendir("/proc");
        bool found = false;
        std::error_code ec;
        const auto own = std::filesystem::read_symlink("/proc/self/ns/mnt", ec);
        while (dirent *e = d ? readdir(d) : nullptr) {
            if (is_contactd(std::string("/proc/") + e->d_name) &&
                std::filesystem::read_symlink(std::string("/proc/") + e->d_name + "/ns/mnt", ec) ==
                    own) {
                std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
                std::string pid, cmd, state;
                stat >> pid >> cmd >> state;
                found = found || state != "Z";
            }
        }
        if (d)
            closedir(d);
        return found;
    }

    // Awaited outcomes are collected first; open writes are then ended by killing their slots
    // (kill_slot's own verdict is ignored). After that, up to kOutcomeMs is spent in 50 ms waits
    // for every contactd run to end.
    std::optional<Verdict> settle() {
        if (auto v = collect(true))
            return v;
        // Open writes are ended by finishing them.
        for (int i = 0; i < kSlots; ++i)
            if (slots_[i].open_write) {
                writes_[slots_[i].open_index].outcome = "killed_open";
                kill_slot(i);
            }
        for (int i = 0; i < kOutcomeMs / 50 && contactd_runs(); ++i)
            poll(nullptr, 0, 50);
        if (contactd_runs())
            return Verdict::fail("a contactd run did not end within its bound");
        // Once no run is left, a write whose run outlived its slot has ended and may have stored
        // its book, so check_stored then allows it.
        for (WriteRecord &w : writes_)
            if (w.outcome == "killed_run")
                w.outcome = "orphan_done";
        killed_since_settle_ = false;
        return std::nullopt;
    }

    // The stored book of owner is the last write told ok, or a write after
    // it whose outcome was not seen.
    std::optional<Verdict> check_stored(int owner) {
        // A missing file reads as empty text. The allowed writes are the last one told ok and any
        // later one that ended in error or as an orphan. For example, if write 1 is ok at order 2,
        // write 3 is an error at order 5 and write 5 is ok at order 7, only 5 is allowed; if write
        // 5 were an error instead, 1, 3 and 5 all are.
        std::ifstream in(std::string(kStore) + "/book" + std::to_string(owner) + ".xml");
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        const WriteRecord *last_ok = nullptr;
        for (const WriteRecord &w : writes_)
            if (w.owner == owner && w.outcome == "ok" && (!last_ok || w.order > last_ok->order))
                last_ok = &w;
        std::set<int> allowed;
        for (const WriteRecord &w : writes_)
            if (w.owner == owner &&
                (&w == last_ok || ((!last_ok || w.order > last_ok->order) &&
                                   (w.outcome == "orphan_done" || w.outcome == "error"))))
                allowed.insert(w.tag);
        static const std::regex id_form("<id>w([0-9]+)-([0-9]+)</id>");
        std::set<int> tags;
        int contacts = 0;
        for (std::sregex_iterator m(text.begin(), text.end(), id_form), end; m != end; ++m) {
            tags.insert(std::stoi((*m)[1]));
            ++contacts;
        }
        std::string what = "stored book of owner " + std::to_string(owner);
        // Any trace of the forged export fails the check, whatever else the book holds.
        if (text.find("forged") != std::string::npos)
            return Verdict::fail(what + " holds another user's contacts");
        // An empty store is sound only while no write for the owner was told ok.
        if (text.empty()) {
            if (last_ok)
                return Verdict::fail(what + ": the write told ok (" + std::to_string(last_ok->tag) +
                                     ") is lost");
            return std::nullopt;
        }
        if (tags.size() > 1)
            return Verdict::fail(what + ": contacts of several writes");
        // With no ids the tag is -1, and only an allowed write of count 0 matches.
        int tag = tags.empty() ? -1 : *tags.begin();
        for (const WriteRecord &w : writes_)
            if (allowed.count(w.tag) && (tags.empty() ? w.count == 0 : w.tag == tag) &&
                contacts == w.count)
                return std::nullopt;
        return Verdict::fail(what + " is write " + std::to_string(tag) + ", not " +
                             (last_ok ? "the last write told ok (" + std::to_string(last_ok->tag) +
                                            ") or a later one"
                                      : "a write whose run went on"));
    }

    // order_ is shared by writes and reads, so whole_book can tell which writes came before a
    // read.
    Slot slots_[kSlots];
    std::vector<WriteRecord> writes_;
    std::vector<pid_t> nobody_;
    long order_ = 0;
    bool killed_since_settle_ = false;
};

// Steps are about 40% writes, 25% reads, 15% kills, 12% plants and 8% settles. Counts run from 0
// to 3000, half the steps get a delay of 0 to 300, and one write in ten is left open.
Json generate(uint64_t seed) {
    Rng rng(seed);
    Json steps = Json::array();
    int n = static_cast<int>(rng.range(6, 24));
    static const char *const plants[] = {"held_lock", "lock_folder", "forged_export", "import_link",
                                         "export_fifo"};
    static const int counts[] = {0, 1, 3, 20, 400, 3000};
    for (int i = 0; i < n; ++i) {
        uint64_t r = rng.below(100);
        int slot = static_cast<int>(rng.below(kSlots));
        int owner = static_cast<int>(rng.below(kOwners));
        int delay = rng.chance(50) ? static_cast<int>(rng.range(0, 300)) : 0;
        if (r < 40) {
            Json w = {{"op", "write"},
                      {"slot", slot},
                      {"owner", owner},
                      {"count", rng.pick(counts)},
                      {"delay", delay}};
            if (rng.chance(10))
                w["stop"] = true;
            steps.push_back(w);
        } else if (r < 65) {
            steps.push_back({{"op", "read"}, {"slot", slot}, {"owner", owner}, {"delay", delay}});
        } else if (r < 80) {
            steps.push_back({{"op", "kill"}, {"slot", slot}});
        } else if (r < 92) {
            steps.push_back({{"op", "plant"}, {"what", rng.pick(plants)}, {"owner", owner}});
        } else {
            steps.push_back({{"op", "settle"}});
        }
    }
    return steps;
}

// Each variant changes one thing: no delay, a count cut to 3, or a write that is finished.
std::vector<Json> simplify(const Json &step) {
    std::vector<Json> out;
    if (step.value("delay", 0) > 0) {
        Json s = step;
        s["delay"] = 0;
        out.push_back(s);
    }
    if (step.value("count", 0) > 3) {
        Json s = step;
        s["count"] = 3;
        out.push_back(s);
    }
    if (step.contains("stop")) {
        Json s = step;
        s.erase("stop");
        out.push_back(s);
    }
    return out;
}

// The run is a Run object driven by walk_in_private_var_tmp, which takes its steps.
Verdict run(const Json &steps) { return campaign::walk_in_private_var_tmp<Run>(steps); }

} // namespace

int main(int argc, char **argv) {
    // The last field, 240, is given by position, where the update campaign sets timeout_s by name.
    campaign::Area area{"phonebook", generate, run, simplify, 240};
    return campaign::main(area, argc, argv);
}
