// portconfctl and portconfconv as processes, at the fixed paths inside
// test/isolate: selectors, comparisons, the merge of the legacy settings file,
// overwrite, merge and output, the round trip of the text, and every exit
// status.
#include <portconf/pwcrypt.h>
#include <portconf/usb_config.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cfg_files.h"

namespace {

using namespace cfgtest;

const std::string kCtl = PORTCONFCTL_PATH;
const std::string kConv = PORTCONFCONV_PATH;
// The backup copy that a save of usb.cfg leaves beside it; the conversion test expects it to hold
// usb.cfg as it was before the save.
const std::string kBak = std::string(kUsbCfg) + ".bak";
const char *kLegacy = "/var/flash/ar7.cfg";

// "secret" in stored form, under the keys of a board without variables (the
// tools and this test have the same).
std::string stored_secret() {
    // Computed once, on the first call. device_config and the expected outputs then use the same
    // stored text. Secrets are encrypted afresh at every write, so a second encoding would not
    // match. When pwcrypt_encode returns false, the text is empty.
    static const std::string s = [] {
        char out[256];
        return std::string(pwcrypt_encode("secret", out, sizeof out) ? out : "");
    }();
    return s;
}

// The usb.cfg every test starts from. It holds usbhost with workgroup HOME, readonly yes, anna
// with the stored secret and UserID 3, and ben with no password, plus a webdavclient record. It
// has no nasdb record, which the missing root record cases rely on.
std::string device_config() {
    return record("usbhost", "usbhost_version = 4; users_enabled = yes;\n"
                             "samba_server_workgroup = \"HOME\"; readonly = yes;\n"
                             "users { name = \"anna\"; password = \"" +
                                 stored_secret() +
                                 "\"; UserID = 3; }\n"
                                 "users { name = \"ben\"; UserID = 4; }\n") +
           record("webdavclient", "host_url = \"https://dav.one/\";");
}

// Files as the engine writes them: mode 0600.
void put_config(const std::string &path, const std::string &text) {
    put(path, text);
    // chmod after put, so the mode is 0600 whatever mode put creates files with.
    chmod(path.c_str(), 0600);
}

// Runs a tool. Its blocks still allocated at the end are in its report
// (debug_free_handles), so LeakSanitizer, slow at every exit, stays off; the
// password keys, which live as long as the library, are not in it.
testproc::Ran run(const std::vector<std::string> &argv, const std::string &input = "") {
    // Errors::Apart keeps standard error in r.err, apart from r.out, so each stream can be
    // compared on its own.
    testproc::Ran r = testproc::run(argv, testproc::Errors::Apart, input);
    // Checked for every run made through here, whatever status the caller expects.
    EXPECT_EQ(r.err.find("still allocated"), std::string::npos) << r.err;
    return r;
}

testproc::Ran ctl(const std::vector<std::string> &args, const std::string &input = "") {
    // The tool's path goes first; any input becomes the tool's standard input.
    std::vector<std::string> argv = {kCtl};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
}

testproc::Ran conv(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kConv};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        // Set in SetUp and removed in TearDown, so every tool spawned by these tests inherits it
        // and later tests do not.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        clear_paths();
        // Cases that need another start replace or remove this file themselves.
        put_config(kUsbCfg, device_config());
    }
    void TearDown() override { unsetenv("ASAN_OPTIONS"); }
};

// The value members of a text as the tools write it: "record.member = value".
std::string value_of(const std::string &text, const std::string &member) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\n\t+" + member + " = ([^\n]*);\n")))
        return "<none>";
    return m[1];
}

} // namespace

TEST_F(Tools, SelectorsPrintValuesOrReportResultsAndErrors) {
    // One lookup run: its arguments, the lines on standard input, and the exact status, standard
    // output and standard error expected.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out, err;
    };
    const std::string load = "load: ok\n";
    const std::string long_line(512, 'a');
    // A negative lookup result rc gives the status 256 + rc, so rc=-5 gives 251 and rc=-2 gives
    // 254. rc=1, a root record usb.cfg lacks, gives 1. Syntax errors print error=N, are not looked
    // up and leave the status alone. The last looked-up line sets the status. -s drops the load
    // and rc lines but keeps the error lines.
    const std::vector<Case> cases = {
        {"plain", {}, "usbhost.samba_server_workgroup\n", 0, "\"HOME\"\n", load},
        {"with names",
         {"-w"},
         "usbhost.samba_server_workgroup\n",
         0,
         "usbhost.samba_server_workgroup = \"HOME\"\n",
         load},
        {"a list walks to its first element", {}, "usbhost.users.name\n", 0, "\"anna\"\n", load},
        {"a number and a boolean",
         {},
         "usbhost.users.UserID\nusbhost.readonly\n",
         0,
         "3\nyes\n",
         load},
        {"a key: no key member",
         {},
         "usbhost.users[1].name\n",
         256 - 5,
         "",
         load + "rc=-5 usbhost.users[1].name\n"},
        {"no root record", {}, "nothing.x\n", 256 - 1, "", load + "rc=-1 nothing.x\n"},
        {"no such member", {}, "usbhost.nope\n", 256 - 2, "", load + "rc=-2 usbhost.nope\n"},
        {"a dot after no list",
         {},
         "usbhost.readonly.x\n",
         256 - 3,
         "",
         load + "rc=-3 usbhost.readonly.x\n"},
        {"a key on no list",
         {},
         "usbhost.readonly[1].x\n",
         256 - 3,
         "",
         load + "rc=-3 usbhost.readonly[1].x\n"},
        {"no plain member at the end", {}, "usbhost\n", 256 - 8, "", load + "rc=-8 usbhost\n"},
        {"a list at the end", {}, "usbhost.users\n", 256 - 8, "", load + "rc=-8 usbhost.users\n"},
        {"a missing root record",
         {},
         "nasdb.nasdb_autostart\n",
         1,
         "",
         load + "rc=1 nasdb.nasdb_autostart\n"},
        {"silent: no load line, no rc lines",
         {"-s"},
         "usbhost.nope\nusbhost.readonly\n",
         0,
         "yes\n",
         ""},
        {"the last looked-up line is the status",
         {},
         "usbhost.readonly\nusbhost.nope\n",
         256 - 2,
         "yes\n",
         load + "rc=-2 usbhost.nope\n"},
        {"a [ without ]", {}, "usbhost.users[1\n", 0, "", load + "error=2 usbhost.users[1\n"},
        {"a character of no selector", {"-s"}, "usbhost.a-b\n", 0, "", "error=3 usbhost.a-b\n"},
        {"syntax errors are not looked up",
         {},
         "usbhost.nope\nusbhost.x[\n",
         256 - 2,
         "",
         load + "rc=-2 usbhost.nope\nerror=2 usbhost.x[\n"},
        {"a line over 511 characters",
         {"-s"},
         long_line + "\n",
         0,
         "",
         "error=3 " + long_line + "\n"},
        {"an empty line", {}, "\n\n", 0, "", load},
        {"no line feed at the end", {}, "usbhost.readonly", 0, "yes\n", load},
        {"a secret as it is stored",
         {},
         "usbhost.users.password\n",
         0,
         std::string("\"").append(stored_secret()).append("\"\n"), // not "\"" + (g++ 12 -Wrestrict)
         load},
    };
    // All three results are compared in full, so an extra or missing line on either stream fails
    // the case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testproc::Ran r = ctl(c.args, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Tools, CompareModeComparesTheFirstSelectedMemberWithTheGivenText) {
    struct Case {
        const char *name;
        std::string value;
        std::string input;
        int status;
        std::string out;
    };
    // -p gives the text to compare. Equal gives 0 and "="; different gives 3 and "!=". A value
    // that does not parse as the member's type gives 1 and prints nothing, for example "maybe" as
    // a boolean or 70000 as a port. A secret compares by its decoded value. When no line reaches a
    // comparison, the lookup's status stands.
    const std::vector<Case> cases = {
        {"an equal text", "HOME", "usbhost.samba_server_workgroup\n", 0, "=\n"},
        {"an equal quoted text", "\"HOME\"", "usbhost.samba_server_workgroup\n", 0, "=\n"},
        {"another text", "WORK", "usbhost.samba_server_workgroup\n", 3, "!=\n"},
        {"an equal boolean", "1", "usbhost.readonly\n", 0, "=\n"},
        {"a boolean that is none", "maybe", "usbhost.readonly\n", 1, ""},
        {"a number that is none", "abc", "usbhost.spindown_time\n", 1, ""},
        {"a port out of range", "70000", "usbhost.ftp_internet_port\n", 1, ""},
        {"the decoded secret", "secret", "usbhost.users.password\n", 0, "=\n"},
        {"the stored text is not the secret", stored_secret(), "usbhost.users.password\n", 3,
         "!=\n"},
        {"only the first compared member counts", "yes",
         "usbhost.nope\nusbhost.readonly\nusbhost.samba_server_workgroup\n", 0, "=\n"},
        {"nothing compared: the lookup's status", "yes", "usbhost.nope\n", 256 - 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // -s leaves only the comparison line on standard output; standard error is not checked
        // here.
        testproc::Ran r = ctl({"-s", "-p", c.value}, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Tools, ConversionMergesTheLegacyFileIntoUsbCfgWithoutItsOtherRecords) {
    // usbhost sits among records usb.cfg does not hold (ar7cfg, wlan), beside a media record, and
    // carries one member usbhost does not know.
    put_config(kLegacy, "%config 1;\n"
                        "ar7cfg { mode = \"router\"; lan { ip = \"192.168.1.1\"; } }\n"
                        "usbhost { samba_server_workgroup = \"LEGACY\"; ftp_server_enabled = yes;\n"
                        "  unknown_member = 1; }\n"
                        "wlan { ssid = \"home\"; }\n"
                        "media { media_server_name = \"Old Media\"; }\n");
    // Read before the conversion, to compare with the backup copy the save must leave.
    const std::string old = read(kUsbCfg);
    testproc::Ran r = ctl({"-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A conversion that works prints nothing.
    EXPECT_EQ(r.out, "");
    std::string text = read(kUsbCfg);
    EXPECT_EQ(value_of(text, "samba_server_workgroup"), "\"LEGACY\"");
    EXPECT_EQ(value_of(text, "ftp_server_enabled"), "yes");
    EXPECT_EQ(value_of(text, "readonly"), "yes") << "what the legacy file omits stays";
    EXPECT_EQ(value_of(text, "media_server_name"), "\"Old Media\"");
    EXPECT_EQ(value_of(text, "name"), "\"anna\"");
    // None of the foreign records, their members or the unknown usbhost member may appear anywhere
    // in the saved text.
    for (const char *foreign : {"ar7cfg", "wlan", "ssid", "unknown_member", "192.168"})
        EXPECT_EQ(text.find(foreign), std::string::npos) << foreign;
    // The file written by -c carries "usb 209" in its header; portconfconv's output starts with
    // "%config 1;" alone.
    EXPECT_TRUE(text.starts_with("%config 1 usb 209;\n"));
    EXPECT_EQ(read(kBak), old) << "the file before is the backup copy";
    struct stat st;
    ASSERT_EQ(stat(kUsbCfg, &st), 0);
    // The mode is checked on whatever file stands at usb.cfg after the save.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The secret is stored again, and still decodes.
    testproc::Ran p = ctl({"-s", "-p", "secret"}, "usbhost.users.password\n");
    EXPECT_EQ(p.out, "=\n");
}

TEST_F(Tools, ConverterOverwritesMergesAndWritesWhereTold) {
    // over.cfg gives only a workgroup. merge.cfg gives a workgroup and a nasdb member. plain.cfg
    // gives a workgroup and a password in clear.
    put_config("/var/tmp/over.cfg", record("usbhost", "samba_server_workgroup = \"OVER\";"));
    put_config("/var/tmp/merge.cfg", record("usbhost", "samba_server_workgroup = \"MERGED\";") +
                                         record("nasdb", "nasdb_autoindex = yes;"));
    put_config("/var/tmp/plain.cfg",
               record("usbhost", "samba_server_workgroup = \"PLAIN\"; password = \"clear\";"));

    // -O replaces the record as a whole: what the file omits takes its default.
    testproc::Ran r = conv({"-O", "/var/tmp/over.cfg", "-o", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_of(r.out, "samba_server_workgroup"), "\"OVER\"");
    // over.cfg omits readonly, so the default "no" replaces device_config's "yes".
    EXPECT_EQ(value_of(r.out, "readonly"), "no");
    EXPECT_EQ(value_of(r.out, "host_url"), "\"https://dav.one/\"") << "other records stay";
    EXPECT_TRUE(r.out.starts_with("%config 1;\n"));

    // -M replaces only the members the file gives.
    r = conv({"-M", "/var/tmp/merge.cfg", "-o", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_of(r.out, "samba_server_workgroup"), "\"MERGED\"");
    // merge.cfg omits readonly, so device_config's "yes" stays.
    EXPECT_EQ(value_of(r.out, "readonly"), "yes");
    EXPECT_EQ(value_of(r.out, "nasdb_autoindex"), "yes");

    // Both: overwrite first, then merge.
    r = conv({"-M", "/var/tmp/merge.cfg", "-O", "/var/tmp/over.cfg", "-o", "/var/tmp/out.cfg"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With -o naming a file, nothing goes to standard output.
    EXPECT_EQ(r.out, "");
    std::string out = read("/var/tmp/out.cfg");
    EXPECT_EQ(value_of(out, "samba_server_workgroup"), "\"MERGED\"");
    EXPECT_EQ(value_of(out, "readonly"), "no");
    struct stat st;
    ASSERT_EQ(stat("/var/tmp/out.cfg", &st), 0);
    // A newly created output file gets 0600, like usb.cfg.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A converted file (a secret in clear) is written only with -e.
    r = conv({"-O", "/var/tmp/plain.cfg", "-o", "-"});
    // Without -e, a password in clear fails the run with status 1 and prints no configuration.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    r = conv({"-e", "-O", "/var/tmp/plain.cfg", "-o", "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(value_of(r.out, "samba_server_workgroup"), "\"PLAIN\"");
    // Either form of the pattern may find the password line. In both, the written value must begin
    // with a quote and "$$$$".
    EXPECT_TRUE(value_of(r.out, "\tpassword").starts_with("\"$$$$") ||
                value_of(r.out, "password").starts_with("\"$$$$"))
        << "written encrypted: " << r.out;
    // The clear text must not survive anywhere in the output.
    EXPECT_EQ(r.out.find("clear"), std::string::npos);

    // Without -o the configuration goes back to usb.cfg.
    r = conv({"-M", "/var/tmp/merge.cfg"});
    EXPECT_EQ(r.status, 0);
    // Without -o, the merged text replaces usb.cfg itself.
    EXPECT_EQ(value_of(read(kUsbCfg), "samba_server_workgroup"), "\"MERGED\"");
}

TEST_F(Tools, TextOfStandardOutputLoadedAndWrittenAgainIsTheSame) {
    // Secrets are encrypted afresh at every write, so the text to compare holds
    // none; the round trip of a secret is its decoded value.
    put_config(kUsbCfg,
               record("usbhost", "usbhost_version = 4; users_enabled = yes;\n"
                                 "samba_server_workgroup = \"H\\\"O\\\\M\\tE \\xC3\\xA4\";\n"
                                 "users { name = \"anna\"; UserID = 3; }\n"
                                 "acl_directories { path = \"/a b\"; access { UserID = 3; } }\n"
                                 "filelinks { path = \"/a b/c\"; expire = -5; userid = 3; }\n"
                                 "ftp_internet_port = 65535; spindown_time = -1;") +
                   record("nasdb", "nasdb_autostart = yes;"));
    // First pass: the text as the tool writes it. Second pass: that text loaded with -O and
    // written again. diff ends with 0 only when the two are identical.
    testproc::Ran first = conv({"-o", "-"});
    ASSERT_EQ(first.status, 0) << first.err;
    put_config("/var/tmp/first.cfg", first.out);
    testproc::Ran second = conv({"-O", "/var/tmp/first.cfg", "-o", "-"});
    ASSERT_EQ(second.status, 0) << second.err;
    put_config("/var/tmp/second.cfg", second.out);
    testproc::Ran diff =
        testproc::run({"/usr/bin/diff", "/var/tmp/first.cfg", "/var/tmp/second.cfg"});
    EXPECT_EQ(diff.status, 0) << diff.out;
    // The users list must really be in the text, so the equal pair proves something.
    EXPECT_NE(first.out.find("users {"), std::string::npos);

    // device_config holds a secret, whose text changes at every write. Here the check is only that
    // it still decodes after being written back into usb.cfg.
    put_config(kUsbCfg, device_config());
    first = conv({"-o", "-"});
    put_config("/var/tmp/first.cfg", first.out);
    ASSERT_EQ(conv({"-O", "/var/tmp/first.cfg", "-o", kUsbCfg}).status, 0);
    EXPECT_EQ(ctl({"-s", "-p", "secret"}, "usbhost.users.password\n").out, "=\n");
}

TEST_F(Tools, EveryExitStatus) {
    struct Case {
        const char *name;
        // Runs after the loop has put device_config's usb.cfg, so it can add files or remove
        // everything.
        std::function<void()> prepare;
        std::vector<std::string> argv;
        std::string input;
        int status;
    };
    auto nothing = [] {};
    // Removes the usb.cfg the loop just put, so no configuration is there to load.
    auto no_config = [] { clear_paths(); };
    auto legacy = [](const std::string &text) { return [text] { put_config(kLegacy, text); }; };
    // A folder stands where usb.cfg should be, so no save can put a file there; a usbhost record
    // is placed at /etc/default/usb.cfg.
    auto usb_is_a_folder = [] {
        clear_paths();
        std::filesystem::create_directory(kUsbCfg);
        put_config("/etc/default/usb.cfg", record("usbhost", ""));
    };
    // 2000 users of 37 characters plus 1 to 4 digits each: 2000 × 37 + 6890 = 80 890 bytes between
    // the braces. The cases expect status 64 for it.
    const std::string big_users = [] {
        std::string s = "usbhost {\n";
        for (int i = 0; i < 2000; ++i)
            s += "users { name = \"user" + std::to_string(i) + "\"; UserID = 3; }\n";
        return s + "}\n";
    }();
    auto in = [](const std::string &path, const std::string &text) {
        return [path, text] { put_config(path, text); };
    };
    // A link planted by user nobody in a sticky world-writable folder.
    auto foreign_link = [] {
        // Rebuilt at each use. remove_all clears what an earlier case left. mkdir's mode passes
        // through the umask, so chmod then sets 01777 exactly: world-writable, with the sticky
        // bit.
        std::filesystem::remove_all("/var/tmp/shared");
        mkdir("/var/tmp/shared", 0700);
        chmod("/var/tmp/shared", 01777);
        put("/var/tmp/victim.cfg", "root's\n");
        symlink("/var/tmp/victim.cfg", "/var/tmp/shared/out.cfg");
        // lchown changes the link itself, not the file it names. The link then belongs to uid and
        // gid 65534, while victim.cfg stays the test's.
        lchown("/var/tmp/shared/out.cfg", 65534, 65534);
    };
    // The same link to a folder, earlier in the path.
    auto foreign_folder_link = [] {
        // Same layout, but the planted link names a folder, so the path reaches behind/passwd
        // through d.
        std::filesystem::remove_all("/var/tmp/shared");
        std::filesystem::remove_all("/var/tmp/behind");
        mkdir("/var/tmp/shared", 0700);
        chmod("/var/tmp/shared", 01777);
        mkdir("/var/tmp/behind", 0755);
        put("/var/tmp/behind/passwd", "root's\n");
        symlink("/var/tmp/behind", "/var/tmp/shared/d");
        lchown("/var/tmp/shared/d", 65534, 65534);
    };
    // Statuses seen here: 0 for success, including a conversion with no usb.cfg. 1 for a usage
    // error, a converted file without -e, or a lookup that found nothing. 2 to 5 for an empty,
    // broken, wrongly typed or missing legacy file. 3 for a difference. 5 and 6 for a missing or
    // broken -M/-O file. 64 for output that cannot be saved. 255 for rc=-1 or a failed load.
    const std::vector<Case> cases = {
        {"portconfctl: an unknown option", nothing, {kCtl, "-x"}, "", 1},
        {"portconfctl: -p without its value", nothing, {kCtl, "-p"}, "", 1},
        {"portconfctl: -D with an unknown trace", nothing, {kCtl, "-D", "nonsense"}, "", 1},
        {"portconfctl: -D with a trace",
         nothing,
         {kCtl, "-D", "slab", "-s"},
         "usbhost.readonly\n",
         0},
        {"portconfctl: -t", nothing, {kCtl, "-t", "-s"}, "usbhost.readonly\n", 0},
        {"query: every line found", nothing, {kCtl}, "usbhost.readonly\n", 0},
        {"query: no input", nothing, {kCtl}, "", 0},
        {"query: the last line found nothing", nothing, {kCtl}, "nasdb.nasdb_autoindex\n", 1},
        {"query: the last line a negative result", nothing, {kCtl}, "x.y\n", 255},
        {"query: no configuration loads", no_config, {kCtl}, "usbhost.readonly\n", 255},
        {"compare: equal", nothing, {kCtl, "-p", "yes"}, "usbhost.readonly\n", 0},
        {"compare: different", nothing, {kCtl, "-p", "no"}, "usbhost.readonly\n", 3},
        {"compare: not of the type", nothing, {kCtl, "-p", "x"}, "usbhost.readonly\n", 1},
        {"convert: merged and written", legacy("wlan { x = 1; }"), {kCtl, "-c"}, "", 0},
        {"convert: no configuration loads", no_config, {kCtl, "-c"}, "", 0},
        {"convert: no legacy file", nothing, {kCtl, "-c"}, "", 5},
        {"convert: an empty legacy file", legacy(""), {kCtl, "-c"}, "", 2},
        {"convert: a broken legacy file", legacy("usbhost { readonly = ; }"), {kCtl, "-c"}, "", 3},
        {"convert: a legacy value of the wrong type",
         legacy("usbhost { readonly = 7; }"),
         {kCtl, "-c"},
         "",
         4},
        {"convert: over 128 KiB", legacy(big_users), {kCtl, "-c"}, "", 64},
        {"convert: usb.cfg cannot be written",
         [&] {
             // A folder in place of usb.cfg and a legacy file holding a record, so the conversion
             // has input but nowhere to save.
             usb_is_a_folder();
             put_config(kLegacy, "");
             put_config(kLegacy, "wlan { }");
         },
         {kCtl, "-c"},
         "",
         64},
        {"portconfconv: an unknown option", nothing, {kConv, "-x"}, "", 1},
        {"portconfconv: -o without its file", nothing, {kConv, "-o"}, "", 1},
        {"portconfconv: written to standard output", nothing, {kConv, "-o", "-"}, "", 0},
        {"portconfconv: written back to usb.cfg", nothing, {kConv}, "", 0},
        {"portconfconv: no configuration loads", no_config, {kConv, "-o", "/var/tmp/x.cfg"}, "", 0},
        {"portconfconv: no file to overwrite from", nothing, {kConv, "-O", "/var/tmp/none"}, "", 5},
        {"portconfconv: no file to merge from", nothing, {kConv, "-M", "/var/tmp/none"}, "", 5},
        {"portconfconv: a broken file to merge",
         in("/var/tmp/m.cfg", "usbhost {"),
         {kConv, "-M", "/var/tmp/m.cfg"},
         "",
         6},
        {"portconfconv: converted without -e",
         in("/var/tmp/m.cfg", "usbhost { password = \"c\"; }"),
         {kConv, "-M", "/var/tmp/m.cfg", "-o", "-"},
         "",
         1},
        {"portconfconv: converted with -e",
         in("/var/tmp/m.cfg", "usbhost { password = \"c\"; }"),
         {kConv, "-e", "-M", "/var/tmp/m.cfg", "-o", "-"},
         "",
         0},
        {"portconfconv: over 128 KiB",
         in("/var/tmp/m.cfg", big_users),
         {kConv, "-M", "/var/tmp/m.cfg", "-o", "/var/tmp/out.cfg"},
         "",
         64},
        {"portconfconv: a folder that is missing",
         nothing,
         {kConv, "-o", "/var/tmp/no/out.cfg"},
         "",
         64},
        {"portconfconv: usb.cfg cannot be written", usb_is_a_folder, {kConv}, "", 64},
        {"portconfconv: usb.cfg cannot be written by -o",
         usb_is_a_folder,
         {kConv, "-o", kUsbCfg},
         "",
         64},
        {"portconfconv: -o through another user's link in a shared folder",
         foreign_link,
         {kConv, "-o", "/var/tmp/shared/out.cfg"},
         "",
         64},
        {"portconfconv: -o through another user's folder link in a shared folder",
         foreign_folder_link,
         {kConv, "-o", "/var/tmp/shared/d/passwd"},
         "",
         64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case begins from the same state; prepare may then change or undo it.
        clear_paths();
        put_config(kUsbCfg, device_config());
        c.prepare();
        testproc::Ran r = run(c.argv, c.input);
        // r.err is shown only to explain a wrong status.
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    // A failed merge or overwrite names its file and why, beside its status.
    clear_paths();
    put_config(kUsbCfg, device_config());
    for (const char *option : {"-M", "-O"}) {
        // A missing file gives 5 both for -M and for -O, with its path and the reason on standard
        // error.
        testproc::Ran r = conv({option, "/var/tmp/none"});
        EXPECT_EQ(r.status, 5);
        EXPECT_NE(r.err.find("portconfconv: /var/tmp/none: open problem\n"), std::string::npos)
            << option << ": " << r.err;
    }
    // What a failed load or output leaves: nothing written.
    clear_paths();
    // With no usb.cfg, the run still ends with 0, yet -o creates no file.
    EXPECT_EQ(conv({"-o", "/var/tmp/x.cfg"}).status, 0);
    EXPECT_FALSE(exists("/var/tmp/x.cfg"));
    put_config(kUsbCfg, device_config());
    put_config("/var/tmp/m.cfg", big_users);
    // Too large a configuration gives 64, and the output file must not exist at all.
    EXPECT_EQ(conv({"-M", "/var/tmp/m.cfg", "-o", "/var/tmp/out.cfg"}).status, 64);
    EXPECT_FALSE(exists("/var/tmp/out.cfg"));
    foreign_link();
    // Run again on its own to read the reason. The attempt through the planted link is refused,
    // and the target keeps its text.
    testproc::Ran r = conv({"-o", "/var/tmp/shared/out.cfg"});
    EXPECT_NE(r.err.find("/var/tmp/shared/out.cfg: not saved: Permission denied"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read("/var/tmp/victim.cfg"), "root's\n");
    foreign_folder_link();
    EXPECT_EQ(conv({"-o", "/var/tmp/shared/d/passwd"}).status, 64);
    EXPECT_EQ(read("/var/tmp/behind/passwd"), "root's\n");
    // Lists the folder behind the link. A temporary file or backup left there would also be a
    // write through the link.
    std::vector<std::string> behind;
    for (const auto &e : std::filesystem::directory_iterator("/var/tmp/behind"))
        behind.push_back(e.path().filename());
    EXPECT_EQ(behind, std::vector<std::string>{"passwd"}) << "nothing created behind the link";
}

TEST_F(Tools, OutputToAFileThatIsNoRegularFileIsWrittenAsItIs) {
    // A FIFO is no regular file, so the tool has to open it and write into it rather than replace
    // the name.
    ASSERT_EQ(mkfifo("/var/tmp/fifo", 0600), 0);
    testproc::Options streams;
    streams.in = testproc::Stream::Null;
    streams.out = testproc::Stream::Pipe;
    // The reader starts first. Opening a FIFO for writing blocks until some process has it open
    // for reading. cat also drains the text, so the writer cannot stall on a full pipe.
    testproc::Process reader = testproc::Process::spawn({"/usr/bin/cat", "/var/tmp/fifo"}, streams);
    ASSERT_TRUE(reader.started()) << reader.error();
    testproc::Ran r = conv({"-o", "/var/tmp/fifo"});
    EXPECT_EQ(r.status, 0) << r.err;
    // cat ends with 0 once the tool closes its end of the FIFO.
    EXPECT_EQ(reader.wait(), 0);
    EXPECT_TRUE(reader.output().starts_with("%config 1;\nusbhost {\n")) << reader.output();
    struct stat st;
    // lstat checks the name itself, not whatever it might lead to.
    ASSERT_EQ(lstat("/var/tmp/fifo", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "not replaced by a file";
}

TEST_F(Tools, OutputThroughADescriptorIsWrittenWhereItLeadsAndNeverReplacesIt) {
    // Three names that all lead to the tool's own descriptor 1.
    for (const std::string path : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(path);
        // Standard output a pipe (the test's).
        testproc::Ran r = conv({"-o", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("%config 1;\nusbhost {\n")) << r.out;
        EXPECT_EQ(value_of(r.out, "samba_server_workgroup"), "\"HOME\"");
        // Standard output a file the shell appends to: what it held stays.
        const std::string file = "/var/tmp/appended.txt";
        put(file, "first line\n");
        struct stat before, after;
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        // The shell's >> opens the file with O_APPEND as standard output, so the text must follow
        // the line already there.
        r = testproc::run_shell(kConv + " -o " + path + " >> " + file);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string text = read(file);
        EXPECT_TRUE(text.starts_with("first line\n%config 1;\nusbhost {\n")) << text;
        EXPECT_EQ(value_of(text, "samba_server_workgroup"), "\"HOME\"");
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        // Same inode and no .bak: the file was written through, neither replaced by a rename nor
        // backed up.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not replaced";
        EXPECT_FALSE(exists(file + ".bak"));
        // Standard output a socket, which no name opens: refused at once,
        // not waited for as a pipe's reader would be.
        int sv[2];
        // SOCK_CLOEXEC keeps the test's copies of both ends out of any other child it starts.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        testproc::Options onto;
        onto.in = testproc::Stream::Null;
        onto.err = testproc::Stream::Pipe;
        onto.fds = {{1, sv[1]}};
        testproc::Process p = testproc::Process::spawn({kConv, "-o", path}, onto);
        // Closed in the test at once, so once the tool exits no writer is left and sv[0] sees end
        // of file.
        close(sv[1]);
        EXPECT_EQ(p.wait(), 64);
        EXPECT_NE(p.errors().find(path + ": not saved: it leads to a socket"), std::string::npos)
            << p.errors();
        char got;
        // With MSG_DONTWAIT, recv returns 0 only at end of file with nothing queued. A sent byte
        // would give 1, and a peer still open would give -1.
        EXPECT_EQ(recv(sv[0], &got, 1, MSG_DONTWAIT), 0) << "nothing sent";
        close(sv[0]);
    }
}

TEST_F(Tools, TwoConvertersAtOnceNeverLoseAMemberSavedWithSuccess) {
    put_config("/var/tmp/a.cfg", record("usbhost", "samba_server_workgroup = \"MERGED\";"));
    put_config("/var/tmp/b.cfg", record("usbhost", "ftp_internet_port = 2121;"));
    struct Member {
        const char *file, *name, *value;
    };
    const std::vector<Member> members = {
        {"/var/tmp/a.cfg", "samba_server_workgroup", "\"MERGED\""},
        {"/var/tmp/b.cfg", "ftp_internet_port", "2121"},
    };
    // Both tools run side by side. Standard input and output are discarded; standard error is kept
    // for the failure message.
    testproc::Options apart;
    apart.in = apart.out = testproc::Stream::Null;
    apart.err = testproc::Stream::Pipe;
    // usb.cfg replaced by a rename, and a file mounted over it, written in
    // place.
    const std::string mounted = "/var/tmp/mounted.cfg";
    // In the first pass usb.cfg is a plain file. In the second, a bind mount puts mounted.cfg over
    // it, and Linux refuses a rename onto a mount point, so a save must go into the file.
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "a file mounted over usb.cfg" : "usb.cfg");
        if (in_place) {
            put_config(mounted, device_config());
            ASSERT_EQ(mount(mounted.c_str(), kUsbCfg, nullptr, MS_BIND, nullptr), 0);
        }
        // Thirty rounds give the two processes many chances to overlap.
        constexpr int kRounds = 30;
        for (int round = 0; round < kRounds; ++round) {
            std::string where = "round " + std::to_string(round);
            // Reset every round, so both merges start from the same text.
            put_config(kUsbCfg, device_config());
            std::vector<testproc::Process> tools;
            for (const Member &m : members)
                tools.push_back(testproc::Process::spawn({kConv, "-M", m.file}, apart));
            std::vector<int> status;
            for (testproc::Process &t : tools)
                status.push_back(t.wait());
            std::string text = read(kUsbCfg);
            for (size_t i = 0; i < members.size(); ++i) {
                // A tool that reported success must find its member in the final text. One that
                // failed must end with 64 and say the file changed since its load, so no success
                // can be lost silently.
                if (status[i] == 0) {
                    EXPECT_EQ(value_of(text, members[i].name), members[i].value) << where;
                    continue;
                }
                EXPECT_EQ(status[i], 64) << where;
                EXPECT_NE(tools[i].errors().find("changed since it was loaded"), std::string::npos)
                    << where << ": " << tools[i].errors();
            }
            // Both may succeed one after the other; both failing is not allowed.
            EXPECT_TRUE(status[0] == 0 || status[1] == 0) << where << ": one of them saves";
        }
        if (in_place) {
            // The text read through usb.cfg must equal mounted.cfg's, so the save went into the
            // mounted file.
            EXPECT_EQ(read(mounted), read(kUsbCfg)) << "written into the mounted file";
            // MNT_DETACH lets the unmount go through even while something still holds the mount.
            EXPECT_EQ(umount2(kUsbCfg, MNT_DETACH), 0);
        }
    }
}

TEST_F(Tools, StandardErrorIsEmptyWheneverAToolSucceedsSilently) {
    put_config("/var/tmp/m.cfg", record("usbhost", "samba_server_workgroup = \"M\";"));
    // A legacy file is in place, so -c has something to convert and ends with 0 rather than 5.
    put_config(kLegacy, record("usbhost", "ftp_server_enabled = yes;"));
    const std::vector<std::vector<std::string>> runs = {
        {kCtl, "-s"},
        {kCtl, "-s", "-w"},
        {kCtl, "-s", "-p", "secret"},
        {kCtl, "-c"},
        {kConv},
        {kConv, "-o", "-"},
        {kConv, "-o", "/var/tmp/out.cfg"},
        {kConv, "-M", "/var/tmp/m.cfg"},
        {kConv, "-O", "/var/tmp/m.cfg", "-o", "-"},
    };
    for (const auto &argv : runs) {
        std::string line;
        for (const auto &a : argv)
            line += a + " ";
        SCOPED_TRACE(line);
        // The same input line for every run: the queries look it up, and -p secret compares it
        // with the decoded password.
        testproc::Ran r = run(argv, "usbhost.users.password\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Tools, OutputThatCannotBeWrittenIsAFailureWithAWriteError) {
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        std::string input;
        testproc::Output to;
        int status;
        bool write_error; // "write error: ..." said once
    };
    const std::string query = "usbhost.samba_server_workgroup\n";
    using testproc::Output;
    // With Full or Closed output, printing fails. The run then ends with 64 and says "write error"
    // once. The exceptions are runs that print nothing (255, 5) and a difference, which keeps 3
    // and still reports the error. An -o file is unaffected by a closed standard output.
    const std::vector<Case> cases = {
        {"query to a pipe", {kCtl, "-s"}, query, Output::Pipe, 0, false},
        {"query to a full device", {kCtl, "-s"}, query, Output::Full, 64, true},
        {"query to a closed output", {kCtl, "-s"}, query, Output::Closed, 64, true},
        {"a lookup that prints nothing", {kCtl, "-s"}, "x.y\n", Output::Full, 255, false},
        {"compare to a pipe", {kCtl, "-s", "-p", "HOME"}, query, Output::Pipe, 0, false},
        {"compare to a full device", {kCtl, "-s", "-p", "HOME"}, query, Output::Full, 64, true},
        {"compare to a closed output", {kCtl, "-s", "-p", "HOME"}, query, Output::Closed, 64, true},
        {"a difference keeps its status", {kCtl, "-s", "-p", "X"}, query, Output::Full, 3, true},
        {"conversion prints nothing", {kCtl, "-c"}, "", Output::Closed, 5, false},
        {"portconfconv to a pipe", {kConv, "-o", "-"}, "", Output::Pipe, 0, false},
        {"portconfconv to a full device", {kConv, "-o", "-"}, "", Output::Full, 64, true},
        {"portconfconv to a closed output", {kConv, "-o", "-"}, "", Output::Closed, 64, true},
        {"portconfconv to /dev/stdout, output closed",
         {kConv, "-o", "/dev/stdout"},
         "",
         Output::Closed,
         64,
         true},
        {"portconfconv to /dev/fd/1, output closed",
         {kConv, "-o", "/dev/fd/1"},
         "",
         Output::Closed,
         64,
         true},
        {"portconfconv to a file, output closed",
         {kConv, "-o", "/var/tmp/out.cfg"},
         "",
         Output::Closed,
         0,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_paths();
        put_config(kUsbCfg, device_config());
        testproc::Ran r = testproc::run_output_to(c.to, c.argv, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        // find and rfind agree only when the text occurs at most once, so this also holds when it
        // is absent.
        const size_t said = r.err.find("write error: ");
        EXPECT_EQ(said != std::string::npos, c.write_error) << r.err;
        EXPECT_EQ(said, r.err.rfind("write error: ")) << "said once: " << r.err;
        // A working pipe must have received something.
        if (c.to == Output::Pipe) {
            EXPECT_NE(r.out, "");
        }
    }
    // The file of -o, written while standard output was closed, is whole.
    EXPECT_EQ(value_of(read("/var/tmp/out.cfg"), "samba_server_workgroup"), "\"HOME\"");
}

namespace {

// The largest resident size of one run of a program, in KiB. The kernel
// keeps the high-water mark across exec, and a child made by posix_spawn
// shares the (large) test's memory until then: so the program is started by
// a small Python parent with a plain fork, which reports its child's figure
// as the last line of standard error.
long peak_kib(const std::vector<std::string> &argv, const std::string &input) {
    // Arguments after the script arrive as sys.argv[1:], so sys.argv[1] is the program to exec.
    // wait4 returns the child's rusage, whose ru_maxrss Linux gives in KiB.
    std::vector<std::string> python = {PYTHON3, "-c",
                                       "import os, sys\n"
                                       "pid = os.fork()\n"
                                       "if pid == 0:\n"
                                       "    os.execv(sys.argv[1], sys.argv[1:])\n"
                                       "_, status, usage = os.wait4(pid, 0)\n"
                                       "sys.stderr.write('peak %d\\n' % usage.ru_maxrss)\n"};
    python.insert(python.end(), argv.begin(), argv.end());
    // input goes to the Python parent's standard input, which the forked child inherits.
    testproc::Ran r = testproc::run(python, testproc::Errors::Apart, input);
    EXPECT_EQ(r.status, 0);
    size_t at = r.err.rfind("peak ");
    // -1 when no peak line came, which the caller's ASSERT_GT rejects. The number starts right
    // after the five characters of "peak ".
    return at == std::string::npos ? -1 : std::atol(r.err.c_str() + at + 5);
}

} // namespace

TEST_F(Tools, AnEndlessLineIsDroppedInBoundedMemoryAndTheNextLineIsAnswered) {
    const std::string query = "usbhost.samba_server_workgroup\n";
    // 64 << 20 = 67 108 864 characters on one line, then a real query.
    const std::string endless = std::string(64 << 20, 'a') + "\n" + query;
    testproc::Ran r = ctl({}, endless);
    EXPECT_EQ(r.status, 0);
    // The query after the dropped line is still answered.
    EXPECT_EQ(r.out, "\"HOME\"\n");
    // The first 512 characters shown (not compared with EXPECT_EQ, which
    // would print all of a wrong 64 MiB).
    EXPECT_TRUE(r.err == "load: ok\nerror=3 " + std::string(512, 'a') + "\n")
        << r.err.size() << " bytes: " << r.err.substr(0, 40);

    const long small = peak_kib({kCtl, "-s"}, query);
    const long large = peak_kib({kCtl, "-s"}, endless);
    ASSERT_GT(small, 0);
    // Bounded: the 64 MiB line may raise the peak by less than 16 × 1024 KiB = 16 MiB over a run
    // with the query alone.
    EXPECT_LT(large, small + 16 * 1024) << "a 64 MiB line took " << large - small << " KiB";
}

TEST_F(Tools, InputThatCannotBeReadEndsTheQueryWithAReadError) {
    // The shell opens "/" as standard input, then execs the tool. "sh" fills $0, so "$@" is the
    // tool and -s. Reading a directory fails with EISDIR.
    testproc::Ran r = testproc::run({"/bin/sh", "-c", "exec \"$@\" </", "sh", kCtl, "-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The query ends with status 1, nothing printed, and one line giving strerror's text for the
    // failed read.
    EXPECT_EQ(r.err, "read error: Is a directory\n");
}
