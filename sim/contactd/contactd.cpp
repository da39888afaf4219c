// contactd stand-in: the device's phone book program as libtqpbook meets it.
//
//   contactd --exportbook N   writes the stored book N to /var/tmp/contactd.export
//                             (no file when there is no book N); status 0
//   contactd --import FILE    stores every phone book of FILE under its owner;
//                             status 0, or 1 for a file that is not a phone book
//
// The books live in $CONTACTD_STORE (default /var/tmp/contactd.store) as
// book<N>.xml, each a complete export document; tests put fixtures there.
// Each call is appended to calls.log there, and the last imported file is kept
// byte for byte as last-import.xml. $CONTACTD_FAIL=<status> ends every call
// with that status before it does anything; $CONTACTD_HOLD=<fifo> makes every
// call wait until the FIFO's writer closes it.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mxml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char kExportPath[] = "/var/tmp/contactd.export";

struct TreeDeleter {
    void operator()(mxml_node_t *node) const { mxmlDelete(node); }
};
using Tree = std::unique_ptr<mxml_node_t, TreeDeleter>;

std::string store_dir() {
    const char *dir = std::getenv("CONTACTD_STORE");
    return dir && *dir ? dir : "/var/tmp/contactd.store";
}

std::string book_path(long owner) { return store_dir() + "/book" + std::to_string(owner) + ".xml"; }

bool parse_owner(const char *text, long &owner) {
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    owner = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && owner >= 0 && owner <= 0x7fffffff;
}

bool read_file(const std::string &path, std::string &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_fd(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Files in /var/tmp are made afresh, never through a link someone left there.
bool write_fresh(const char *path, const std::string &bytes) {
    if (unlink(path) != 0 && errno != ENOENT)
        return false;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write_fd(fd, bytes);
    ok = close(fd) == 0 && ok;
    return ok;
}

// Store files are replaced whole, so a failed call leaves the old book.
bool write_replace(const std::string &path, const std::string &bytes) {
    std::string tmp = path + ".new";
    if (!write_fresh(tmp.c_str(), bytes))
        return false;
    return rename(tmp.c_str(), path.c_str()) == 0;
}

void log_call(int argc, char **argv) {
    mkdir(store_dir().c_str(), 0700);
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    line += '\n';
    std::string path = store_dir() + "/calls.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        write_fd(fd, line);
        close(fd);
    }
}

void hold() {
    const char *fifo = std::getenv("CONTACTD_HOLD");
    if (!fifo || !*fifo)
        return;
    int fd = open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[64];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        break;
    }
    close(fd);
}

int export_book(const char *owner_text) {
    long owner;
    if (!parse_owner(owner_text, owner)) {
        std::fprintf(stderr, "contactd: bad phone book number '%s'\n", owner_text);
        return 2;
    }
    std::string bytes;
    if (!read_file(book_path(owner), bytes))
        return 0; // no such book: no export
    if (!write_fresh(kExportPath, bytes)) {
        std::fprintf(stderr, "contactd: cannot write %s: %s\n", kExportPath, std::strerror(errno));
        return 1;
    }
    return 0;
}

int import_file(const char *path) {
    std::string raw;
    if (!read_file(path, raw)) {
        std::fprintf(stderr, "contactd: cannot read %s\n", path);
        return 1;
    }
    mkdir(store_dir().c_str(), 0700);
    write_replace(store_dir() + "/last-import.xml", raw);

    Tree doc(mxmlLoadString(nullptr, raw.c_str(), MXML_OPAQUE_CALLBACK));
    if (!doc) {
        std::fprintf(stderr, "contactd: %s is not well-formed\n", path);
        return 1;
    }
    std::vector<std::pair<long, mxml_node_t *>> books;
    for (mxml_node_t *b =
             mxmlFindElement(doc.get(), doc.get(), "phonebook", nullptr, nullptr, MXML_DESCEND);
         b; b = mxmlFindElement(b, doc.get(), "phonebook", nullptr, nullptr, MXML_NO_DESCEND)) {
        long owner;
        if (parse_owner(mxmlElementGetAttr(b, "owner"), owner))
            books.emplace_back(owner, b);
    }
    if (books.empty()) {
        std::fprintf(stderr, "contactd: %s holds no phone book\n", path);
        return 1;
    }
    for (auto [owner, book] : books) {
        Tree out(mxmlNewXML("1.0"));
        mxml_node_t *root = mxmlNewElement(out.get(), "phonebooks");
        mxmlNewOpaque(root, "\n");
        mxmlRemove(book);
        mxmlAdd(root, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, book);
        mxmlNewOpaque(root, "\n");
        char *text = mxmlSaveAllocString(out.get(), MXML_NO_CALLBACK);
        if (!text || !write_replace(book_path(owner), text)) {
            std::free(text);
            std::fprintf(stderr, "contactd: cannot store book %ld\n", owner);
            return 1;
        }
        std::free(text);
    }
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: contactd --exportbook N | --import FILE\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    log_call(argc, argv);
    if (const char *fail = std::getenv("CONTACTD_FAIL"); fail && *fail)
        return std::atoi(fail);
    if (argc != 3)
        return usage();
    hold();
    if (const char *delay = std::getenv("CONTACTD_DELAY_MS"); delay && *delay)
        poll(nullptr, 0, std::atoi(delay));
    if (std::strcmp(argv[1], "--exportbook") == 0)
        return export_book(argv[2]);
    if (std::strcmp(argv[1], "--import") == 0)
        return import_file(argv[2]);
    return usage();
}
