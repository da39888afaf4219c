// The UPnP library stand-in: one device per process, published through the
// server's socket; the connection is served by the socket-server library's
// select pass, where actions become calls of the action callback.
#include <vekupnpapi/upnpapi.h>

#include "wire.h"

#include <veksoac/platform.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// How long publishing waits for the server's answer.
constexpr int kAddTimeoutMs = 2000;

// Process-wide state of the one device; mu guards every field, and the action callback is always
// called without it held.
struct State {
    std::mutex mu;
    bool inited = false;
    std::string program;
    int fd = -1; // connection to the server, served by the loop
    int handle = 0;
    UpnpapiActionFn callback = nullptr;
    // Received bytes that do not yet form a whole frame.
    std::string rx;
    std::string actionId; // the action being answered, "" outside one
    // Keeps DEVICEDOWN to one delivery per publication; reset by UpnpapiAddDevice.
    bool downDelivered = false;
};

State &st() {
    // Allocated once and never destroyed.
    static State *s = new State;
    return *s;
}

using Lock = std::lock_guard<std::mutex>;

int send_frame(int fd, const upnpwire::Fields &fields) {
    std::string frame = upnpwire::encode(fields);
    // -1 when no connection exists or the fields do not encode, for example a field over 65535
    // bytes.
    if (fd < 0 || frame.empty())
        return -1;
    return soac_Send(fd, frame.data(), frame.size()) == 0 ? 0 : -1;
}

// The server is gone: the device goes with it, once.
void deliver_down() {
    State &s = st();
    UpnpapiActionFn cb;
    {
        Lock lock(s.mu);
        // Nothing is delivered after removal or Deinit, because both clear the callback first.
        if (s.downDelivered || !s.callback)
            return;
        s.downDelivered = true;
        s.handle = 0;
        cb = s.callback;
    }
    // Called outside the lock, since the callback may call back into this library.
    cb("", "DEVICEDOWN", 0, nullptr);
}

// One action from the server: answered with the callback's result.
void answer_action(int fd, const upnpwire::Fields &f) {
    // ACTION id caller name [arg value]...
    if (f.size() < 4 || (f.size() - 4) % 2 != 0)
        return;
    State &s = st();
    UpnpapiActionFn cb;
    {
        Lock lock(s.mu);
        cb = s.callback;
        // Any UpnpapiSetVar made from inside the callback carries this id, so the server counts it
        // as this action's output.
        s.actionId = f[1];
    }
    // The argument pointers point into f's strings and stay valid only for the call.
    std::vector<UpnpapiArg> args;
    for (size_t i = 4; i + 1 < f.size(); i += 2)
        args.push_back({f[i].c_str(), f[i + 1].c_str()});
    int rc = cb ? cb(f[2].c_str(), f[3].c_str(), static_cast<int>(args.size()), args.data()) : 501;
    {
        Lock lock(s.mu);
        // Cleared before the reply, so later SetVar calls carry an empty id.
        s.actionId.clear();
    }
    send_frame(fd, {"RESULT", f[1], std::to_string(rc)});
}

int on_receive(int sock, void *) {
    State &s = st();
    char tmp[4096];
    bool gone = false;
    for (;;) {
        // A negative count marks the connection lost; zero ends the draining.
        int n = soac_RecvEx(sock, tmp, sizeof tmp);
        if (n < 0) {
            gone = true;
            break;
        }
        if (n == 0)
            break;
        Lock lock(s.mu);
        s.rx.append(tmp, static_cast<size_t>(n));
    }
    for (;;) {
        upnpwire::Fields f;
        long used;
        {
            Lock lock(s.mu);
            // Frames are decoded under the lock but handled after it is released, since
            // answer_action runs the callback.
            used = upnpwire::decode(reinterpret_cast<const uint8_t *>(s.rx.data()), s.rx.size(), f);
            if (used > 0)
                s.rx.erase(0, static_cast<size_t>(used));
        }
        if (used < 0)
            gone = true;
        if (used <= 0)
            break;
        if (f[0] == "ACTION") {
            answer_action(sock, f);
        } else if (f[0] == "DEVICEDOWN") {
            gone = true;
            break;
        }
    }
    if (gone) {
        deliver_down();
        soac_Close(sock);
    }
    return 0;
}

// Clears the connection state once the list closes the socket.
void on_close(int, void *) {
    State &s = st();
    Lock lock(s.mu);
    s.fd = -1;
    s.handle = 0;
    s.rx.clear();
}

int connect_server() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa starts zeroed, and copying at most one byte less than the path size keeps it terminated.
    std::strncpy(sa.sun_path, upnpwire::kApiSocket, sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool text(const char *s) { return s && *s; }

} // namespace

extern "C" {

int UpnpapiInit(const char *program) {
    if (!text(program))
        return -1;
    State &s = st();
    Lock lock(s.mu);
    s.inited = true;
    s.program = program;
    return 0;
}

int UpnpapiAddDevice(const char *name, const char *description, const char *template_file,
                     UpnpapiActionFn callback, int *handle) {
    State &s = st();
    {
        Lock lock(s.mu);
        // An open connection means a device is already published, so a second one is refused.
        if (!s.inited || s.fd >= 0 || !callback || !handle || !text(name) || !text(description) ||
            !text(template_file))
            return -1;
    }
    int fd = connect_server();
    if (fd < 0)
        return -1;
    upnpwire::Fields reply;
    std::string rest;
    // The handshake is blocking and outside the lock: ADD, then an ADDED reply with the handle
    // within 2000 ms.
    bool ok =
        upnpwire::write_all(fd, upnpwire::encode({"ADD", name, description, template_file})) &&
        upnpwire::read_frame(fd, reply, kAddTimeoutMs, &rest) && reply.size() == 2 &&
        reply[0] == "ADDED";
    // A handle that is not a positive number counts as a refusal.
    int h = ok ? std::atoi(reply[1].c_str()) : 0;
    if (h <= 0) {
        close(fd);
        return -1;
    }
    {
        Lock lock(s.mu);
        s.fd = fd;
        s.handle = h;
        s.callback = callback;
        // Bytes that arrived right after the reply are kept for on_receive.
        s.rx = rest;
        s.downDelivered = false;
    }
    if (soac_Watch(fd, on_receive, on_close, nullptr) != 0) {
        Lock lock(s.mu);
        s.fd = -1;
        s.handle = 0;
        close(fd);
        return -1;
    }
    *handle = h;
    return 0;
}

int UpnpapiSwitchActionSecure(int handle, const char *action, int on) {
    State &s = st();
    int fd;
    {
        Lock lock(s.mu);
        // Handle 0 never matches, because 0 in s.handle means no device.
        if (handle == 0 || handle != s.handle || !text(action))
            return -1;
        fd = s.fd;
    }
    return send_frame(fd, {"SECURE", std::to_string(handle), action, on ? "1" : "0"});
}

int UpnpapiSetVar(int handle, int service, const char *name, const char *value) {
    State &s = st();
    int fd;
    std::string id;
    {
        Lock lock(s.mu);
        if (handle == 0 || handle != s.handle || !text(name) || !value)
            return -1;
        fd = s.fd;
        id = s.actionId;
    }
    return send_frame(fd,
                      {"SETVAR", std::to_string(handle), std::to_string(service), name, value, id});
}

int UpnpapiRemoveDevice(int handle) {
    State &s = st();
    int fd;
    {
        Lock lock(s.mu);
        if (handle == 0 || handle != s.handle)
            return -1;
        fd = s.fd;
        // The callback is cleared before the socket is closed, so the removal delivers no
        // DEVICEDOWN.
        s.handle = 0;
        s.callback = nullptr;
    }
    send_frame(fd, {"REMOVE", std::to_string(handle)});
    soac_Close(fd);
    return 0;
}

int UpnpapiDeinit(void) {
    State &s = st();
    int fd;
    {
        Lock lock(s.mu);
        fd = s.fd;
        // After Deinit, publishing needs UpnpapiInit again.
        s.inited = false;
        s.callback = nullptr;
        s.handle = 0;
    }
    if (fd >= 0)
        soac_Close(fd);
    return 0;
}

} // extern "C"
