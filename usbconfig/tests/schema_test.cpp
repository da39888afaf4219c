// The schema against the records' structures: every member's place, width,
// type and default, the record descriptors, and defaults of omitted members.
#include <portconf/portconf.h>

#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using Default = std::variant<std::monostate, long long, const char *>; // none, number, text
// Marks a member that has no default.
constexpr std::monostate kNone{};

struct MemberRow {
    const char *name;
    // Byte offset in the record's structure, taken with offsetof.
    size_t offset;
    size_t size;
    uintptr_t type;
    Default def;
};

// Expected descriptor of one record, compared with PORTCONF_struct at the same index.
struct RecordRow {
    const config_structdef *def;
    const char *name;
    uintptr_t kind;
    size_t size;
    // Offset of the record's pointer in PORTCONF_root. It is 0 for element records, which hang off
    // a list.
    size_t rootslot;
    // Members in the order the descriptor lists them.
    std::vector<MemberRow> members;
};

// Offset and size come from the compiled structure, so the schema is checked against the real
// layout.
#define ROW(rec, field, type, def)                                                                 \
    MemberRow { #field, offsetof(rec, field), sizeof(rec::field), type, def }

constexpr uintptr_t LINK = CONFIG_TYPE_LINK, LIST = CONFIG_TYPE_LIST, TIME = CONFIG_TYPE_TIME,
                    BOOL = CONFIG_TYPE_BOOL, INT = CONFIG_TYPE_INT, U16 = CONFIG_TYPE_UINT16,
                    UINT = CONFIG_TYPE_UINT, TEXT = CONFIG_TYPE_TEXT, SECRET = CONFIG_TYPE_SECRET;

using U = PORTCONF_usbhost;
using S = PORTCONF_storage_user;
using W = PORTCONF_webdavclient;
using M = PORTCONF_media;
using F = PORTCONF_internalflash;
using A = PORTCONF_acl_access;
using D = PORTCONF_acl_directory;
using N = PORTCONF_nasdb;
using L = PORTCONF_filelink;

// Built once on first use. The order must match PORTCONF_struct, since the first test compares
// entry r with &PORTCONF_struct[r].
const std::vector<RecordRow> &records() {
    static const std::vector<RecordRow> rows = {
        {PORTCONF_usbhost_struct,
         "usbhost",
         CONFIG_KIND_ROOT,
         sizeof(U),
         offsetof(PORTCONF_root, usbhost),
         {ROW(U, readonly, BOOL, 0LL),
          ROW(U, password, SECRET, ""),
          ROW(U, autoprov_enabled, BOOL, 1LL),
          ROW(U, ftp_internet_enabled, BOOL, 0LL),
          ROW(U, lumo_enabled, BOOL, 0LL),
          ROW(U, lumo_config, INT, 0LL),
          ROW(U, ftp_server_enabled, BOOL, 0LL),
          ROW(U, samba_server_enabled, BOOL, 0LL),
          ROW(U, samba_server_workgroup, TEXT, "WORKGROUP"),
          ROW(U, samba_server_server_string, TEXT, "Tarvo!Hub"),
          ROW(U, users_enabled, BOOL, 0LL),
          ROW(U, users, LIST, kNone),
          ROW(U, acl_directories, LIST, kNone),
          ROW(U, spindown_enabled, BOOL, 0LL),
          ROW(U, spindown_time, INT, 600LL),
          ROW(U, usbhost_version, UINT, 0LL),
          ROW(U, internet_secured_only, BOOL, 0LL),
          ROW(U, tarvonas_share, TEXT, kNone),
          ROW(U, filelinks, LIST, kNone),
          ROW(U, usb3port_config, INT, 1LL),
          ROW(U, volume_labels, BOOL, 0LL),
          ROW(U, ftp_internet_port, U16, 0LL),
          ROW(U, nas_enabled, BOOL, 1LL),
          ROW(U, samba_server_smbv1_enabled, BOOL, 0LL),
          ROW(U, tarvonas_always_index, BOOL, 1LL)}},
        {PORTCONF_storage_user_struct,
         "storage_user",
         CONFIG_KIND_ELEMENT,
         sizeof(S),
         0,
         {ROW(S, next, LINK, kNone), ROW(S, enabled, BOOL, 1LL), ROW(S, name, TEXT, kNone),
          ROW(S, password, SECRET, kNone), ROW(S, internet_password, SECRET, kNone),
          ROW(S, write_access_from_local, BOOL, 1LL), ROW(S, access_from_internet, BOOL, 1LL),
          ROW(S, write_access_from_internet, BOOL, 1LL), ROW(S, UserID, UINT, kNone)}},
        {PORTCONF_webdavclient_struct,
         "webdavclient",
         CONFIG_KIND_ROOT,
         sizeof(W),
         offsetof(PORTCONF_root, webdavclient),
         {ROW(W, enabled, BOOL, 0LL), ROW(W, host_url, TEXT, ""), ROW(W, username, SECRET, ""),
          ROW(W, password, SECRET, ""), ROW(W, mountpoint, TEXT, ""),
          ROW(W, cache_files, UINT, 100LL)}},
        {PORTCONF_media_struct,
         "media",
         CONFIG_KIND_ROOT,
         sizeof(M),
         offsetof(PORTCONF_root, media),
         {ROW(M, media_server_enabled, BOOL, 1LL), ROW(M, homedir, TEXT, ""),
          ROW(M, media_server_name, TEXT, "")}},
        {PORTCONF_internalflash_struct,
         "internalflash",
         CONFIG_KIND_ROOT,
         sizeof(F),
         offsetof(PORTCONF_root, internalflash),
         {ROW(F, enabled, BOOL, 0LL), ROW(F, mountpoint, TEXT, ""), ROW(F, converted, BOOL, 0LL)}},
        {PORTCONF_acl_access_struct,
         "acl_access",
         CONFIG_KIND_ELEMENT,
         sizeof(A),
         0,
         {ROW(A, next, LINK, kNone), ROW(A, UserID, UINT, kNone), ROW(A, local_read, BOOL, 1LL),
          ROW(A, local_write, BOOL, 0LL), ROW(A, internet_read, BOOL, 0LL),
          ROW(A, internet_write, BOOL, 0LL)}},
        {PORTCONF_acl_directory_struct,
         "acl_directory",
         CONFIG_KIND_ELEMENT,
         sizeof(D),
         0,
         {ROW(D, next, LINK, kNone), ROW(D, path, TEXT, kNone), ROW(D, access, LIST, kNone)}},
        {PORTCONF_nasdb_struct,
         "nasdb",
         CONFIG_KIND_ROOT,
         sizeof(N),
         offsetof(PORTCONF_root, nasdb),
         {ROW(N, nasdb_autostart, BOOL, 0LL), ROW(N, nasdb_autoindex, BOOL, 0LL)}},
        {PORTCONF_filelink_struct,
         "filelink",
         CONFIG_KIND_ELEMENT,
         sizeof(L),
         0,
         {ROW(L, next, LINK, kNone), ROW(L, id, SECRET, kNone), ROW(L, path, TEXT, kNone),
          ROW(L, directory, BOOL, kNone), ROW(L, userid, UINT, kNone), ROW(L, expire, TIME, kNone),
          ROW(L, access_count_limit, UINT, 0LL), ROW(L, access_count, UINT, kNone),
          ROW(L, app_id, UINT, kNone)}},
    };
    return rows;
}

long long number_at(const void *rec, const MemberRow &m) {
    const char *at = static_cast<const char *>(rec) + m.offset;
    // Width chosen from the member size. Two bytes read unsigned, four read signed, and anything
    // else reads eight bytes, which covers pointer members such as text and lists.
    switch (m.size) {
    case 2: {
        uint16_t v;
        // memcpy reads the value without relying on the member's alignment.
        std::memcpy(&v, at, 2);
        return v;
    }
    case 4: {
        int32_t v;
        std::memcpy(&v, at, 4);
        return v;
    }
    default: {
        int64_t v;
        std::memcpy(&v, at, 8);
        return v;
    }
    }
}

void free_record(const config_structdef *def, void *rec) {
    // Root records are freed from their pointer. Element records are freed through the address of
    // their pointer, as their own _free functions take it.
    void *arg = def->kind == CONFIG_KIND_ROOT ? rec : static_cast<void *>(&rec);
    EXPECT_EQ(config_freestruct(def, arg), 0);
}

class PortconfSchema : public ::testing::Test {
protected:
    void SetUp() override { live = slab_test_live_count(nullptr); }
    void TearDown() override {
        // Frees the global configuration. No "config" allocation may remain, and the total must be
        // back to the count from SetUp.
        PORTCONF_free();
        EXPECT_EQ(slab_test_live_count("config"), 0);
        EXPECT_EQ(slab_test_live_count(nullptr), live);
    }
    long live = 0;
};

} // namespace

TEST_F(PortconfSchema, EveryMemberMatchesItsStructureTypeAndDefault) {
    const auto &rows = records();
    // Nine records in the table; a tenth entry ends it.
    ASSERT_EQ(rows.size(), 9u);
    for (size_t r = 0; r < rows.size(); ++r) {
        const RecordRow &rec = rows[r];
        SCOPED_TRACE(rec.name);
        EXPECT_EQ(rec.def, &PORTCONF_struct[r]) << "table order";
        EXPECT_STREQ(rec.def->name, rec.name);
        EXPECT_EQ(rec.def->kind, rec.kind);
        EXPECT_EQ(rec.def->size, rec.size);
        EXPECT_EQ(rec.def->rootslot, rec.rootslot);
        EXPECT_EQ(rec.def->key, nullptr);
        // An element record's link is its first member, the "next" pointer, and a root record has
        // none.
        EXPECT_EQ(rec.def->link, rec.kind == CONFIG_KIND_ELEMENT ? &rec.def->members[0] : nullptr);
        void *fresh = config_allocstruct(rec.def);
        ASSERT_NE(fresh, nullptr);
        size_t i = 0;
        for (const config_memberdef *m = rec.def->members; m->name; ++m, ++i) {
            ASSERT_LT(i, rec.members.size()) << "extra member " << m->name;
            const MemberRow &row = rec.members[i];
            SCOPED_TRACE(row.name);
            EXPECT_STREQ(m->name, row.name);
            EXPECT_EQ(m->offset, row.offset);
            EXPECT_EQ(m->size, row.size);
            EXPECT_EQ(m->type, row.type);
            // Only lists are stored as lists; every other member is stored as a value.
            EXPECT_EQ(m->storage, row.type == LIST ? CONFIG_STORE_LIST : CONFIG_STORE_VALUE);
            EXPECT_EQ(m->sub, nullptr) << "word 12 stays 0";
            EXPECT_EQ(find_member(rec.def, row.name), m);
            if (row.type == LIST) {
                // A list's subname must name a record in the same table.
                EXPECT_NE(find_struct(PORTCONF_struct, m->subname), nullptr);
            } else {
                EXPECT_EQ(m->subname, nullptr);
            }
            if (const char *const *text = std::get_if<const char *>(&row.def)) {
                const char *got;
                // A text default is read from the fresh record as a pointer. The record must have
                // its own copy, never NULL.
                std::memcpy(&got, static_cast<char *>(fresh) + row.offset, sizeof got);
                ASSERT_NE(got, nullptr);
                EXPECT_STREQ(got, *text);
            } else if (const long long *n = std::get_if<long long>(&row.def)) {
                EXPECT_NE(m->defval, nullptr);
                EXPECT_EQ(number_at(fresh, row), *n);
            } else {
                // Members with no default have no defval and are zero or NULL in a fresh record.
                EXPECT_EQ(m->defval, nullptr) << "no default";
                EXPECT_EQ(number_at(fresh, row), 0) << "none is zero or NULL";
            }
        }
        EXPECT_EQ(i, rec.members.size()) << "members missing";
        free_record(rec.def, fresh);
    }
    // The entry after the nine records ends the table.
    EXPECT_EQ(PORTCONF_struct[9].name, nullptr);
    EXPECT_EQ(PORTCONF_struct[9].kind, CONFIG_KIND_END);
}

TEST_F(PortconfSchema, NewRecordsCarryTheDocumentedDefaults) {
    PORTCONF_storage_user *user = PORTCONF_storage_user_alloc();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->enabled + user->write_access_from_local + user->access_from_internet +
                  user->write_access_from_internet,
              4);
    EXPECT_EQ(user->UserID, 0u);
    // Freeing through the pointer's address also sets the caller's pointer to NULL.
    EXPECT_EQ(PORTCONF_storage_user_free(&user), 0);
    EXPECT_EQ(user, nullptr);

    PORTCONF_acl_access *access = PORTCONF_acl_access_alloc();
    EXPECT_EQ(access->local_read, 1);
    EXPECT_EQ(access->local_write + access->internet_read + access->internet_write, 0);
    EXPECT_EQ(PORTCONF_acl_access_free(&access), 0);

    PORTCONF_usbhost *host = PORTCONF_usbhost_alloc();
    EXPECT_STREQ(host->samba_server_workgroup, "WORKGROUP");
    EXPECT_STREQ(host->samba_server_server_string, "Tarvo!Hub");
    EXPECT_EQ(host->spindown_time, 600);
    EXPECT_EQ(host->usb3port_config, 1);
    EXPECT_EQ(PORTCONF_usbhost_free(host), 0);

    PORTCONF_webdavclient *dav = PORTCONF_webdavclient_alloc();
    EXPECT_EQ(dav->cache_files, 100u);
    EXPECT_EQ(PORTCONF_webdavclient_free(dav), 0);
    EXPECT_EQ(PORTCONF_media_free(PORTCONF_media_alloc()), 0);
    EXPECT_EQ(PORTCONF_internalflash_free(PORTCONF_internalflash_alloc()), 0);
    EXPECT_EQ(PORTCONF_nasdb_free(PORTCONF_nasdb_alloc()), 0);
    PORTCONF_acl_directory *dir = PORTCONF_acl_directory_alloc();
    dir->access = PORTCONF_acl_access_alloc();
    // The fixture's leak check shows that the directory's access list is freed along with it.
    EXPECT_EQ(PORTCONF_acl_directory_free(&dir), 0) << "a directory goes with its access list";
    PORTCONF_filelink *link = PORTCONF_filelink_alloc();
    link->next = PORTCONF_filelink_alloc();
    // Freeing the first link frees the whole chain, so the second link leaks nothing.
    EXPECT_EQ(PORTCONF_filelink_free(&link), 0);
}

TEST_F(PortconfSchema, EnumerationOfAuthenticationStates) {
    const char *names[] = {"eauth_state_service_unused", "eauth_state_fail", "eauth_state_success",
                           "eauth_state_in_progress"};
    ASSERT_EQ(PORTCONF_authentication_state_enum, PORTCONF_authentication_state_enumdef);
    // The enumeration names map to values 0 to 3 in order, followed by a NULL name.
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(PORTCONF_authentication_state_enumdef[i].name, names[i]);
        EXPECT_EQ(PORTCONF_authentication_state_enumdef[i].value, i);
    }
    EXPECT_EQ(PORTCONF_authentication_state_enumdef[4].name, nullptr);
}

TEST_F(PortconfSchema, OmittedMembersLoadTheirDefaults) {
    char tmpl[] = "/tmp/portconf.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/usb.cfg";
    // Every record is present but empty, except webdavclient, which sets enabled.
    std::ofstream(path)
        << "usbhost { users { } acl_directories { access { } } filelinks { } }\n"
           "webdavclient { enabled = yes; }\nmedia { }\ninternalflash { }\nnasdb { }\n";
    ASSERT_EQ(PORTCONF_load(path.c_str()), 0);
    PORTCONF_root &cfg = PORTCONF_config;
    ASSERT_TRUE(cfg.usbhost && cfg.webdavclient && cfg.media && cfg.internalflash && cfg.nasdb);
    EXPECT_EQ(cfg.webdavclient->cache_files, 100u) << "a file that omits cache_files";
    EXPECT_EQ(cfg.webdavclient->enabled, 1);
    // Every record read equals a new one, member by member.
    struct Pair {
        const config_structdef *def;
        const void *rec;
    };
    // webdavclient is left out because its enabled member is set, so it would differ from a fresh
    // record.
    for (Pair p :
         {Pair{PORTCONF_usbhost_struct, cfg.usbhost}, Pair{PORTCONF_media_struct, cfg.media},
          Pair{PORTCONF_internalflash_struct, cfg.internalflash},
          Pair{PORTCONF_nasdb_struct, cfg.nasdb},
          Pair{PORTCONF_storage_user_struct, cfg.usbhost->users},
          Pair{PORTCONF_acl_directory_struct, cfg.usbhost->acl_directories},
          Pair{PORTCONF_acl_access_struct, cfg.usbhost->acl_directories->access},
          Pair{PORTCONF_filelink_struct, cfg.usbhost->filelinks}}) {
        ASSERT_NE(p.rec, nullptr) << p.def->name;
        void *fresh = config_allocstruct(p.def);
        for (const config_memberdef *m = p.def->members; m->name; ++m) {
            // List and link members are pointers to other records, so they are not compared.
            if (m->type != LIST && m->type != LINK) {
                EXPECT_EQ(config_memberequal(m, p.rec, fresh), 1) << p.def->name << "." << m->name;
            }
        }
        free_record(p.def, fresh);
    }
    PORTCONF_free();
    // cfg refers to PORTCONF_config itself, so freeing clears the pointers seen here.
    EXPECT_EQ(cfg.usbhost, nullptr);
    std::filesystem::remove_all(tmpl);
}

TEST_F(PortconfSchema, InitGivesEveryRootRecordAndFreeEmptiesTheRoot) {
    // Init allocates every root record.
    ASSERT_EQ(PORTCONF_init(), 0);
    EXPECT_NE(PORTCONF_config.usbhost, nullptr);
    EXPECT_NE(PORTCONF_config.nasdb, nullptr);
    EXPECT_EQ(PORTCONF_free(), 0);
    EXPECT_EQ(PORTCONF_config.usbhost, nullptr);
    EXPECT_EQ(PORTCONF_config.nasdb, nullptr);
}
