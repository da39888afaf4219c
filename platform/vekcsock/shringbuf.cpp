// Shared ring buffers over POSIX shared memory.
#include <vekcsock/shringbuf.h>
#include <vekcsock/vekcsock_test.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <platform/valid_name.h>

#include "internal.h"
#include "shringbuf_format.h"

using vekcsock::ShringbufHeader;

// Handle of one ring buffer: the descriptor of the shared memory object and its whole mapping,
// with the header first and the data after it. The destructor undoes whichever of open and mmap
// succeeded, so shringbuf_init can bail out with slab_delete at any step.
struct shringbuf {
    int fd = -1;
    void *map = MAP_FAILED;
    size_t map_len = 0;
    std::mutex mu; // flock does not order threads that share the descriptor

    ShringbufHeader *header() { return static_cast<ShringbufHeader *>(map); }
    char *data() { return static_cast<char *>(map) + sizeof(ShringbufHeader); }
    ~shringbuf() {
        if (map != MAP_FAILED)
            munmap(map, map_len);
        if (fd >= 0)
            close(fd);
    }
};

namespace {

bool valid_name(const char *name) { return platform::valid_name(name, 200); }

std::string shm_name(const char *name) { return std::string("/vekringbuf.") + name; }

// A header that a reader may trust for an object of file_size bytes.
bool header_ok(const ShringbufHeader &h, off_t file_size) {
    return h.magic == vekcsock::kShringbufMagic && h.version == vekcsock::kShringbufVersion &&
           h.header_size == sizeof(ShringbufHeader) && h.data_size >= vekcsock::kShringbufMinSize &&
           h.data_size <= vekcsock::kShringbufMaxSize &&
           static_cast<uint64_t>(file_size) >= sizeof(ShringbufHeader) + uint64_t{h.data_size};
}

class FileLock {
public:
    // Blocks until flock succeeds, retrying when a signal interrupts. The destructor unlocks on
    // every return path.
    FileLock(int fd, int how) : fd_(fd) {
        while (flock(fd_, how) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { flock(fd_, LOCK_UN); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    int fd_;
};

// The held text, oldest first, starting at a message boundary.
std::string held_text(const ShringbufHeader &h, const char *data) {
    // Before the first wrap, the text is data[0, written). After a wrap, the oldest byte is at
    // written % size. Example: size 8, written 11: start is 3, and out is data[3..8) followed by
    // data[0..3).
    uint64_t size = h.data_size;
    if (h.written <= size)
        return std::string(data, static_cast<size_t>(h.written));
    size_t start = static_cast<size_t>(h.written % size);
    std::string out(data + start, static_cast<size_t>(size) - start);
    out.append(data, start);
    if (h.flags & vekcsock::kShringbufOldestWhole)
        return out;
    // The oldest message was partly overwritten: begin after its line end.
    size_t nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
    return out;
}

} // namespace

extern "C" {

// The exclusive flock keeps two processes that initialise the same name from both rewriting the
// header. A valid existing buffer is reused with its own data size, and size is then ignored.
shringbuf *shringbuf_init(const char *name, size_t size) {
    if (!valid_name(name) || size < vekcsock::kShringbufMinSize ||
        size > vekcsock::kShringbufMaxSize)
        return nullptr;
    auto *rb = vekcsock::slab_new<shringbuf>("shringbuf", __LINE__);
    if (!rb)
        return nullptr;
    rb->fd = shm_open(shm_name(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (rb->fd < 0) {
        vekcsock::slab_delete(rb);
        return nullptr;
    }
    FileLock lock(rb->fd, LOCK_EX);
    struct stat st {};
    if (fstat(rb->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        vekcsock::slab_delete(rb);
        return nullptr;
    }
    ShringbufHeader h{};
    bool existing = false;
    if (static_cast<size_t>(st.st_size) >= sizeof h && pread(rb->fd, &h, sizeof h, 0) == sizeof h &&
        header_ok(h, st.st_size))
        existing = true;
    if (!existing) {
        // New, or not a ring buffer we can trust: start it afresh.
        h = ShringbufHeader{vekcsock::kShringbufMagic,
                            vekcsock::kShringbufVersion,
                            sizeof(ShringbufHeader),
                            static_cast<uint32_t>(size),
                            0,
                            0};
        // Truncating to 0 first discards the old content, so the new data area reads as zeros.
        if (ftruncate(rb->fd, 0) != 0 ||
            ftruncate(rb->fd, static_cast<off_t>(sizeof h + size)) != 0 ||
            pwrite(rb->fd, &h, sizeof h, 0) != sizeof h) {
            vekcsock::slab_delete(rb);
            return nullptr;
        }
    }
    rb->map_len = sizeof h + h.data_size;
    rb->map = mmap(nullptr, rb->map_len, PROT_READ | PROT_WRITE, MAP_SHARED, rb->fd, 0);
    if (rb->map == MAP_FAILED) {
        vekcsock::slab_delete(rb);
        return nullptr;
    }
    return rb;
}

// Appends one message that always ends in '\n'. The mutex orders threads of this process, and the
// flock orders other processes.
int vshringbuf_add(shringbuf *rb, const char *format, va_list args) {
    if (!rb || !format)
        return -EINVAL;
    std::string text;
    try {
        text = vekcsock::vformat(format, args);
        if (text.empty() || text.back() != '\n')
            text += '\n';
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    std::lock_guard guard(rb->mu);
    FileLock lock(rb->fd, LOCK_EX);
    ShringbufHeader *h = rb->header();
    size_t size = h->data_size;
    if (text.size() > size) {
        // Longer than the whole buffer: keep its beginning and its line end.
        text.resize(size - 1);
        text += '\n';
    }
    size_t pos = static_cast<size_t>(h->written % size);
    // The byte just before the oldest one held after this write is about to
    // be overwritten: note now whether it ended a message.
    if (h->written + text.size() > size) {
        // After the write, the oldest byte held is at (pos + len) % size. Whether it starts a
        // message depends on the old byte just before it. Example: size 8, pos 6, len 5: the
        // oldest is at 3, and the old byte at 2 is checked before this write replaces it.
        size_t before_oldest = (pos + text.size() + size - 1) % size;
        h->flags = rb->data()[before_oldest] == '\n' ? vekcsock::kShringbufOldestWhole : 0;
    }
    // The copy wraps at the end of the data area. The second memcpy copies 0 bytes when the text
    // fits before the end.
    size_t first = std::min(text.size(), size - pos);
    std::memcpy(rb->data() + pos, text.data(), first);
    std::memcpy(rb->data(), text.data() + first, text.size() - first);
    // written counts every byte ever added; positions come from written % size.
    h->written += text.size();
    return 0;
}

void shringbuf_deinit(shringbuf *rb) { vekcsock::slab_delete(rb); }

// Returns the full length of the held text, or -1 on failure. At most size - 1 bytes plus a NUL
// are copied, so the result can exceed what was copied, as with snprintf.
long shringbuf_test_read(const char *name, char *buf, size_t size) {
    if (!valid_name(name))
        return -1;
    int fd = shm_open(shm_name(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    std::string text;
    bool ok = false;
    {
        // The shared lock waits out any writer's exclusive lock, so no half-written message is
        // read.
        FileLock lock(fd, LOCK_SH);
        struct stat st {};
        ShringbufHeader h{};
        if (fstat(fd, &st) == 0 && pread(fd, &h, sizeof h, 0) == sizeof h &&
            header_ok(h, st.st_size)) {
            size_t len = sizeof h + h.data_size;
            void *map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                text = held_text(h, static_cast<const char *>(map) + sizeof h);
                munmap(map, len);
                ok = true;
            }
        }
    }
    close(fd);
    if (!ok)
        return -1;
    if (buf && size) {
        size_t n = std::min(size - 1, text.size());
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return static_cast<long>(text.size());
}

// Removes only the name; handles that are already open keep their mappings.
int shringbuf_test_remove(const char *name) {
    if (!valid_name(name))
        return -EINVAL;
    return shm_unlink(shm_name(name).c_str()) == 0 ? 0 : -errno;
}

} // extern "C"
