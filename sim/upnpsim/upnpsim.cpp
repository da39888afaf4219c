// upnpsim: the UPnP server as far as its library's programs see it, and the
// tool that plays the network's side against it.
//
//   upnpsim serve [--credential TEXT]     the server; prints "ready"
//   upnpsim action --caller ADDR [--no-credential | --credential TEXT] NAME [ARG=VALUE]...
//                                         one action for the published device:
//                                         prints its result number, then each
//                                         variable it set as NAME=VALUE
//   upnpsim vars                          the device's variables, NAME=VALUE
//   upnpsim status                        devices and their secured actions
//   upnpsim down [--stay-down]            "DEVICEDOWN" to every device, drop
//                                         them and restart (or stay down)
//   upnpsim up                            listen for devices again
//   upnpsim quit
//
// Secured actions reach the device only with the credential the server was
// started with (the test credential by default); others get 606.
#include "wire.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using upnpwire::Fields;

// Default for both `serve` and `action`, so a server and a tool started without `--credential`
// agree and secured actions go through.
constexpr const char *kTestCredential = "upnpsim-test-credential";
// Passed to `read_frame` as the time the tool waits for the server's one answer before it gives up
// with exit code 3.
constexpr int kToolTimeoutMs = 10000;
// Result number sent straight back to the tool, in place of forwarding, when a secured action
// comes without the matching credential.
constexpr const char *kActionNotAuthorized = "606";

// What a library connection published with ADD: `handle` comes from `Server::nextHandle`,
// `secured` holds action names set by SECURE, and `vars` keeps one entry per variable name.
struct Device {
    int handle = 0;
    std::string name, description, templ;
    std::set<std::string> secured;
    std::vector<std::pair<std::string, std::string>> vars; // first-set order, latest value
};

// Per-socket state; `rx` holds received bytes until a whole frame decodes, and `registered` is
// true between ADD and REMOVE. `device` is set at accept time for connections on the library
// socket.
struct Conn {
    std::string rx;
    bool device = false; // a library connection (else a tool)
    Device dev;
    bool registered = false;
};

// An action forwarded to a device, keyed in `Server::pending` by its id. `tool` is answered when
// the device sends RESULT, and `set` collects the SETVAR pairs the device tagged with this id.
struct Pending {
    int tool;
    int device;
    std::vector<std::pair<std::string, std::string>> set;
};

// `api` is the socket libraries connect to and `ctl` the one tools use; `api` is -1 while the
// server is down. `conns` is keyed by descriptor.
struct Server {
    std::string credential = kTestCredential;
    int api = -1, ctl = -1;
    std::map<int, Conn> conns;
    std::map<std::string, Pending> pending;
    unsigned nextHandle = 1;
    unsigned nextAction = 1;
    bool quit = false;
};

// A Unix stream socket listening at path (listen) or connected to it.
int unix_socket(const char *path, bool listen_there) {
    // Returns -1 on any failure, with `errno` left from the failing call.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying at most `sizeof sun_path - 1` bytes into the zeroed address keeps `sun_path`
    // NUL-terminated; a longer path is cut short.
    std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
    auto *addr = reinterpret_cast<sockaddr *>(&sa);
    // Removes a socket file left by an earlier run, since `bind` on an existing path fails.
    if (listen_there)
        unlink(path);
    bool ok = listen_there ? bind(fd, addr, sizeof sa) == 0 && listen(fd, 16) == 0
                           : connect(fd, addr, sizeof sa) == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    // Restricts the socket file to its owner once it is listening.
    if (listen_there)
        chmod(path, 0600);
    return fd;
}

int listen_unix(const char *path) { return unix_socket(path, true); }
int connect_unix(const char *path) { return unix_socket(path, false); }

// Encodes the fields as one frame and writes it whole; the write's outcome is not checked.
void reply(int fd, const Fields &f) { upnpwire::write_all(fd, upnpwire::encode(f)); }

// Linear search keeps first-set order: setting A=1, B=2, then A=3 leaves [A=3, B=2].
void set_var(Device &d, const std::string &name, const std::string &value) {
    for (auto &v : d.vars)
        if (v.first == name) {
            v.second = value;
            return;
        }
    d.vars.emplace_back(name, value);
}

// Returns the first registered library connection in descriptor order (`std::map` is sorted), or
// null; actions and VARS only ever reach that one device.
Conn *published(Server &s, int *fd) {
    for (auto &[f, c] : s.conns)
        if (c.device && c.registered) {
            *fd = f;
            return &c;
        }
    return nullptr;
}

// After this, a RESULT for an erased entry finds nothing in `pending` and is ignored.
void drop(Server &s, int fd) {
    // Actions in flight on a dropped connection fail; a dropped tool is forgotten.
    for (auto it = s.pending.begin(); it != s.pending.end();) {
        if (it->second.device == fd) {
            // The waiting tool may have disconnected already, and writing to a closed descriptor
            // is skipped.
            if (s.conns.count(it->second.tool))
                reply(it->second.tool, {"ERROR", "device gone"});
            it = s.pending.erase(it);
        } else if (it->second.tool == fd) {
            it = s.pending.erase(it);
        } else {
            ++it;
        }
    }
    s.conns.erase(fd);
    close(fd);
}

// Descriptors are collected first because `drop` erases from `conns`, which would break iterating
// it directly.
void go_down(Server &s, bool stay) {
    std::vector<int> devices;
    for (auto &[fd, c] : s.conns)
        if (c.device)
            devices.push_back(fd);
    for (int fd : devices) {
        // DEVICEDOWN is sent before the connection is closed, so the library sees it before end of
        // file.
        reply(fd, {"DEVICEDOWN"});
        drop(s, fd);
    }
    // Closing and unlinking the library socket stops new libraries connecting while down.
    if (s.api >= 0) {
        close(s.api);
        unlink(upnpwire::kApiSocket);
        s.api = -1;
    }
    // Without `stay` the socket is reopened at once; if that fails, `api` stays -1 and UP can try
    // again.
    if (!stay)
        s.api = listen_unix(upnpwire::kApiSocket);
}

// A frame from a library connection.
void from_device(Server &s, int fd, Conn &c, const Fields &f) {
    // Frames with an unknown verb, the wrong field count or the wrong registration state are
    // ignored without a reply.
    const std::string &verb = f[0];
    // ADD is accepted once per registration; fields 1 to 3 are name, description and template, and
    // the reply carries the new handle.
    if (verb == "ADD" && f.size() == 4 && !c.registered) {
        c.device = true;
        c.registered = true;
        c.dev.handle = static_cast<int>(s.nextHandle++);
        c.dev.name = f[1];
        c.dev.description = f[2];
        c.dev.templ = f[3];
        reply(fd, {"ADDED", std::to_string(c.dev.handle)});
    } else if (verb == "SECURE" && f.size() == 4 && c.registered) {
        if (f[3] == "1")
            c.dev.secured.insert(f[2]);
        else
            c.dev.secured.erase(f[2]);
    } else if (verb == "SETVAR" && f.size() == 6 && c.registered) {
        // Field 3 is the name, field 4 the value, and field 5 an action id or empty. The variable
        // is always stored. The pair is added to the action's answer only if that action was sent
        // to this same connection.
        set_var(c.dev, f[3], f[4]);
        auto it = s.pending.find(f[5]);
        if (!f[5].empty() && it != s.pending.end() && it->second.device == fd)
            it->second.set.emplace_back(f[3], f[4]);
    } else if (verb == "REMOVE" && c.registered) {
        // The connection stays open and a later ADD gets a fresh handle; actions still pending on
        // it are left in `pending`.
        c.registered = false;
        c.dev = Device{};
    } else if (verb == "RESULT" && f.size() == 3) {
        // Field 1 is the action id and field 2 the result number; a RESULT for an action not sent
        // to this connection is dropped.
        auto it = s.pending.find(f[1]);
        if (it == s.pending.end() || it->second.device != fd)
            return;
        // The answer is the result number followed by name/value pairs, e.g. RESULT 0 Status On.
        Fields out{"RESULT", f[2]};
        for (auto &[n, v] : it->second.set) {
            out.push_back(n);
            out.push_back(v);
        }
        reply(it->second.tool, out);
        s.pending.erase(it);
    }
}

// A frame from the command tool.
void from_tool(Server &s, int fd, const Fields &f) {
    const std::string &verb = f[0];
    // After the verb come caller, has-credential, credential and action name, then argument/value
    // pairs. "ACTION c 1 k Name A 5" has 7 fields, 2 past the fifth, so it passes.
    if (verb == "ACTION" && f.size() >= 5 && (f.size() - 5) % 2 == 0) {
        // ACTION caller has-credential credential name [arg value]...
        int devfd;
        Conn *d = published(s, &devfd);
        if (!d) {
            reply(fd, {"ERROR", "no device published"});
            return;
        }
        const std::string &name = f[4];
        // Only actions the device marked secured are checked: they need "1" and the server's
        // credential, or they are answered 606 here without reaching the device.
        if (d->dev.secured.count(name) && (f[2] != "1" || f[3] != s.credential)) {
            reply(fd, {"RESULT", kActionNotAuthorized});
            return;
        }
        // Ids are decimal counter values; the tool's connection waits until the device's RESULT is
        // relayed.
        std::string id = std::to_string(s.nextAction++);
        // The device receives id, caller, name and arguments; the credential fields are not
        // forwarded.
        Fields out{"ACTION", id, f[1], name};
        out.insert(out.end(), f.begin() + 5, f.end());
        s.pending[id] = Pending{fd, devfd, {}};
        reply(devfd, out);
    } else if (verb == "VARS") {
        int devfd;
        // With no published device the answer is a bare VARS, which the tool prints as nothing.
        Fields out{"VARS"};
        if (Conn *d = published(s, &devfd))
            for (auto &[n, v] : d->dev.vars) {
                out.push_back(n);
                out.push_back(v);
            }
        reply(fd, out);
    } else if (verb == "STATUS") {
        Fields out{"STATUS"};
        // The first entry tells whether the library socket is open; each registered device then
        // adds one line, with secured names comma-joined in the set's sorted order.
        out.push_back(s.api >= 0 ? "listening" : "down");
        for (auto &[cfd, c] : s.conns) {
            if (!c.device || !c.registered)
                continue;
            std::string secured;
            for (const auto &a : c.dev.secured)
                secured += (secured.empty() ? "" : ",") + a;
            out.push_back("device " + std::to_string(c.dev.handle) + " " + c.dev.name + " " +
                          c.dev.description + " " + c.dev.templ + " secured=" + secured);
        }
        reply(fd, out);
    } else if (verb == "DOWN" && f.size() == 2) {
        // "1" keeps the server down until UP.
        go_down(s, f[1] == "1");
        reply(fd, {"OK"});
    } else if (verb == "UP") {
        // Reopens only when closed, so a second UP just answers OK.
        if (s.api < 0)
            s.api = listen_unix(upnpwire::kApiSocket);
        reply(fd, {s.api >= 0 ? "OK" : "ERROR"});
    } else if (verb == "QUIT") {
        // The answer is written before the loop ends; `serve` then removes both socket files.
        reply(fd, {"OK"});
        s.quit = true;
    } else {
        reply(fd, {"ERROR", "bad request"});
    }
}

int serve(Server &s) {
    // A write to a peer that has closed then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    s.api = listen_unix(upnpwire::kApiSocket);
    s.ctl = listen_unix(upnpwire::kCtlSocket);
    if (s.api < 0 || s.ctl < 0) {
        std::fprintf(stderr, "upnpsim: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    // Printed and flushed only after both sockets listen, so a parent reading stdout can connect
    // as soon as it sees this line.
    std::printf("ready\n");
    std::fflush(stdout);
    std::set<int> tools;
    while (!s.quit) {
        // Rebuilt each pass because connections and the library socket come and go.
        std::vector<pollfd> fds;
        fds.push_back({s.ctl, POLLIN, 0});
        if (s.api >= 0)
            fds.push_back({s.api, POLLIN, 0});
        for (auto &[fd, c] : s.conns)
            fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        for (const pollfd &p : fds) {
            if (!p.revents)
                continue;
            if (p.fd == s.ctl || p.fd == s.api) {
                // A connection is a library if it came in on `api`, else a tool.
                int fd = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    Conn c;
                    c.device = p.fd == s.api;
                    s.conns[fd] = c;
                }
                continue;
            }
            // An earlier entry in this pass can have removed this descriptor, e.g. a tool's DOWN
            // drops every library connection.
            auto it = s.conns.find(p.fd);
            if (it == s.conns.end())
                continue; // dropped meanwhile
            char tmp[4096];
            // End of file or a read error drops the connection, failing or forgetting its pending
            // actions.
            ssize_t n = read(p.fd, tmp, sizeof tmp);
            if (n <= 0) {
                drop(s, p.fd);
                continue;
            }
            it->second.rx.append(tmp, static_cast<size_t>(n));
            // Decodes every whole frame buffered so far. The entry is looked up again each time
            // because handling a frame can erase connections from `conns`.
            for (;;) {
                auto cur = s.conns.find(p.fd);
                if (cur == s.conns.end())
                    break;
                Fields f;
                // `decode` returns the bytes consumed, 0 while the frame is incomplete, and a
                // negative value on a malformed frame, which ends the connection.
                long used =
                    upnpwire::decode(reinterpret_cast<const uint8_t *>(cur->second.rx.data()),
                                     cur->second.rx.size(), f);
                if (used < 0) {
                    drop(s, p.fd);
                    break;
                }
                if (used == 0)
                    break;
                // Consumed bytes are removed before dispatch, so the next turn starts at the next
                // frame.
                cur->second.rx.erase(0, static_cast<size_t>(used));
                if (cur->second.device)
                    from_device(s, p.fd, cur->second, f);
                else
                    from_tool(s, p.fd, f);
            }
        }
    }
    unlink(upnpwire::kApiSocket);
    unlink(upnpwire::kCtlSocket);
    return 0;
}

// The tool's side: one request, its answer printed.
int tool(const Fields &request) {
    int fd = connect_unix(upnpwire::kCtlSocket);
    if (fd < 0) {
        std::fprintf(stderr, "upnpsim: no server running\n");
        return 3;
    }
    Fields answer;
    if (!upnpwire::write_all(fd, upnpwire::encode(request)) ||
        !upnpwire::read_frame(fd, answer, kToolTimeoutMs) || answer.empty()) {
        std::fprintf(stderr, "upnpsim: no answer from the server\n");
        close(fd);
        return 3;
    }
    close(fd);
    if (answer[0] == "ERROR") {
        std::fprintf(stderr, "upnpsim: %s\n", answer.size() > 1 ? answer[1].c_str() : "error");
        return 2;
    }
    // For RESULT, field 1 is printed alone and pairs start at field 2: RESULT 0 Status On prints
    // "0" then "Status=On". A trailing unpaired field is not printed.
    size_t first = 1;
    if (answer[0] == "RESULT") {
        std::printf("%s\n", answer.size() > 1 ? answer[1].c_str() : "");
        first = 2;
    }
    // STATUS entries are whole lines, not pairs.
    if (answer[0] == "STATUS") {
        for (size_t i = 1; i < answer.size(); ++i)
            std::printf("%s\n", answer[i].c_str());
        return 0;
    }
    for (size_t i = first; i + 1 < answer.size(); i += 2)
        std::printf("%s=%s\n", answer[i].c_str(), answer[i + 1].c_str());
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: upnpsim serve [--credential TEXT]\n"
                 "       upnpsim action --caller ADDR [--no-credential | --credential TEXT] "
                 "NAME [ARG=VALUE]...\n"
                 "       upnpsim vars | status | down [--stay-down] | up | quit\n");
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "serve") {
        Server s;
        // `serve` takes only `--credential TEXT`; anything else prints usage.
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--credential") == 0 && i + 1 < argc)
                s.credential = argv[++i];
            else
                return usage();
        }
        return serve(s);
    }
    if (cmd == "action") {
        std::string caller, credential = kTestCredential;
        bool with = true;
        int i = 2;
        // Options are read while arguments begin with "--"; the first other argument is the action
        // name.
        for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
            if (std::strcmp(argv[i], "--caller") == 0 && i + 1 < argc)
                caller = argv[++i];
            else if (std::strcmp(argv[i], "--credential") == 0 && i + 1 < argc)
                credential = argv[++i];
            else if (std::strcmp(argv[i], "--no-credential") == 0)
                with = false;
            else
                return usage();
        }
        if (i >= argc)
            return usage();
        // With `--no-credential` the request carries "0" and an empty credential, so the server
        // answers 606 for secured actions.
        Fields req{"ACTION", caller, with ? "1" : "0", with ? credential : "", argv[i++]};
        for (; i < argc; ++i) {
            // Each argument is split at its first '=': "A=b=c" gives name A and value "b=c". An
            // argument without '=' prints usage.
            const char *eq = std::strchr(argv[i], '=');
            if (!eq)
                return usage();
            req.emplace_back(argv[i], static_cast<size_t>(eq - argv[i]));
            req.emplace_back(eq + 1);
        }
        return tool(req);
    }
    if (cmd == "vars" && argc == 2)
        return tool({"VARS"});
    if (cmd == "status" && argc == 2)
        return tool({"STATUS"});
    // `down` takes only `--stay-down`.
    if (cmd == "down" && (argc == 2 || (argc == 3 && std::strcmp(argv[2], "--stay-down") == 0)))
        return tool({"DOWN", argc == 3 ? "1" : "0"});
    if (cmd == "up" && argc == 2)
        return tool({"UP"});
    if (cmd == "quit" && argc == 2)
        return tool({"QUIT"});
    return usage();
}
