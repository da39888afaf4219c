// System V shared memory blocks with one semaphore each as a reader/writer
// try-lock. The semaphore counts free slots: kSlots when nobody holds it; a
// reader takes one slot, a writer takes all of them. SEM_UNDO gives back what
// a dying holder took.
#include <lineshm/lineshm.h>

#include <platform/signal_safe.h>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr int kSlots = 32767; // SEMVMX: the largest value one semaphore holds
constexpr const char *kCrashLog = "/var/log/lineshm_crash.log";

union semun_arg {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

// The creator raises the semaphore to kSlots with semop, which also sets
// sem_otime; others wait (briefly) for that before they use it.
int open_lock(key_t key) {
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0660);
    if (id >= 0) {
        sembuf up{0, kSlots, 0};
        if (semop(id, &up, 1) != 0) {
            int err = errno;
            semctl(id, 0, IPC_RMID);
            return -err;
        }
        return id;
    }
    if (errno != EEXIST)
        return -errno;
    id = semget(key, 1, 0660);
    if (id < 0)
        return -errno;
    for (int i = 0; i < 1000; ++i) {
        semid_ds ds{};
        semun_arg arg{};
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) != 0)
            return -errno;
        if (ds.sem_otime != 0)
            return id;
        timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
    }
    return -ETIMEDOUT;
}

int lock_op(int semid, int delta) {
    sembuf op{0, static_cast<short>(delta), IPC_NOWAIT | SEM_UNDO};
    for (;;) {
        if (semop(semid, &op, 1) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN ? -EBUSY : -errno;
    }
}

// Decimal digits of v into p (no NUL); the count.
} // namespace

struct dsl_shm_if {
    unsigned key;
    size_t size;
    int shmid;
    int semid;
    void *addr;
    int readers = 0; // held through this handle
    bool writer = false;
};

extern "C" {

int dsl_shared_memory_interface_register(unsigned key, size_t size, dsl_shm_if **handle) {
    if (!handle || !key || !size)
        return -EINVAL;
    *handle = nullptr;
    int shmid = shmget(static_cast<key_t>(key), size, IPC_CREAT | 0660);
    if (shmid < 0)
        return -errno;
    void *addr = shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1))
        return -errno;
    int semid = open_lock(static_cast<key_t>(key));
    if (semid < 0) {
        shmdt(addr);
        return semid;
    }
    auto *h = new (std::nothrow) dsl_shm_if{key, size, shmid, semid, addr};
    if (!h) {
        shmdt(addr);
        return -ENOMEM;
    }
    *handle = h;
    return 0;
}

void dsl_shared_memory_interface_unregister(dsl_shm_if *h) {
    if (!h)
        return;
    while (h->readers > 0 && lock_op(h->semid, 1) == 0)
        --h->readers;
    if (h->writer)
        lock_op(h->semid, kSlots);
    shmdt(h->addr);
    delete h;
}

void *dsl_shared_memory_interface_address(dsl_shm_if *h) { return h ? h->addr : nullptr; }

size_t dsl_shared_memory_interface_size(dsl_shm_if *h) { return h ? h->size : 0; }

int dsl_shared_memory_interface_reader_try_lock(dsl_shm_if *h, const char *) {
    if (!h)
        return -EINVAL;
    int r = lock_op(h->semid, -1);
    if (r == 0)
        ++h->readers;
    return r;
}

int dsl_shared_memory_interface_reader_unlock(dsl_shm_if *h, const char *) {
    if (!h)
        return -EINVAL;
    if (h->readers <= 0)
        return -EPERM;
    int r = lock_op(h->semid, 1);
    if (r == 0)
        --h->readers;
    return r;
}

int dsl_shared_memory_interface_writer_try_lock(dsl_shm_if *h, const char *) {
    if (!h)
        return -EINVAL;
    if (h->writer)
        return -EBUSY;
    int r = lock_op(h->semid, -kSlots);
    if (r == 0)
        h->writer = true;
    return r;
}

int dsl_shared_memory_interface_writer_unlock(dsl_shm_if *h, const char *) {
    if (!h)
        return -EINVAL;
    if (!h->writer)
        return -EPERM;
    int r = lock_op(h->semid, kSlots);
    if (r == 0)
        h->writer = false;
    return r;
}

int dsl_shared_memory_interface_write_crashlog(dsl_shm_if *h, int kind, int signal) {
    if (!h)
        return -EINVAL;
    return platform::CSignalSafeLine()
        .str("lineshm crash key ")
        .num(static_cast<long>(h->key))
        .str(" kind ")
        .num(kind)
        .str(" signal ")
        .num(signal)
        .str(" pid ")
        .num(getpid())
        .append_to(kCrashLog, 0640);
}

} // extern "C"
