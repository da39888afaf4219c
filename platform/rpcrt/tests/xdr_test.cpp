// Each vek_xdr_ primitive writes and reads exactly what libtirpc's routine does.
#include <rpcrt/vek_xdr.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Op = std::function<bool_t(XDR *)>;

// Runs one encoding routine into a fresh zeroed 256-byte memory stream, reports its result through
// ok and returns the bytes it wrote, so two routines can be compared byte for byte.
std::vector<char> encode(const Op &op, bool &ok) {
    std::vector<char> buf(256);
    XDR x;
    xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
    ok = op(&x);
    // Trimming to the stream position drops the unused tail; a routine that fails midway still
    // yields the bytes it wrote before failing, and those must match too.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

// One comparison: the runtime's routine and libtirpc's routine over the same global value, with a
// name for failure messages.
struct Case {
    const char *name;
    Op ours;
    Op theirs;
};

// The values carry negatives, all-ones halves and high bits, so any difference in sign extension
// or byte order between the two routines shows in the output.
int gi = -7;
u_int gu = 0xfedcba98u;
long gl = -123456;
short gs = -2;
u_short gus = 0xffff;
char gc = '\x85';
u_char guc = 0xfe;
bool_t gb = 1;
enum_t ge = 3;
float gf = -1.5f;
quad_t gh = -0x123456789abLL;
u_quad_t guh = 0xfedcba9876543210ull;
char text[] = "station";
// The string routines take a char **, so the text is reached through this pointer.
char *gstr = text;
int elems[3] = {1, -2, 3};
int *garr = elems;
u_int gcount = 3;
int pointee = 42;
int *gptr = &pointee;

TEST(RpcrtXdr, PrimitivesEncodeAsLibtirpc) {
    // "station" has 7 characters, so the case with bound 6 must fail; the test then checks that
    // both routines fail alike and leave the same bytes.
    const Case cases[] = {
        {"int", [](XDR *x) { return vek_xdr_int(x, &gi); }, [](XDR *x) { return xdr_int(x, &gi); }},
        {"u_int", [](XDR *x) { return vek_xdr_u_int(x, &gu); },
         [](XDR *x) { return xdr_u_int(x, &gu); }},
        {"long", [](XDR *x) { return vek_xdr_long(x, &gl); },
         [](XDR *x) { return xdr_long(x, &gl); }},
        {"short", [](XDR *x) { return vek_xdr_short(x, &gs); },
         [](XDR *x) { return xdr_short(x, &gs); }},
        {"u_short", [](XDR *x) { return vek_xdr_u_short(x, &gus); },
         [](XDR *x) { return xdr_u_short(x, &gus); }},
        {"char", [](XDR *x) { return vek_xdr_char(x, &gc); },
         [](XDR *x) { return xdr_char(x, &gc); }},
        {"u_char", [](XDR *x) { return vek_xdr_u_char(x, &guc); },
         [](XDR *x) { return xdr_u_char(x, &guc); }},
        {"bool", [](XDR *x) { return vek_xdr_bool(x, &gb); },
         [](XDR *x) { return xdr_bool(x, &gb); }},
        {"enum", [](XDR *x) { return vek_xdr_enum(x, &ge); },
         [](XDR *x) { return xdr_enum(x, &ge); }},
        {"float", [](XDR *x) { return vek_xdr_float(x, &gf); },
         [](XDR *x) { return xdr_float(x, &gf); }},
        {"hyper", [](XDR *x) { return vek_xdr_hyper(x, &gh); },
         [](XDR *x) { return xdr_hyper(x, &gh); }},
        {"u_hyper", [](XDR *x) { return vek_xdr_u_hyper(x, &guh); },
         [](XDR *x) { return xdr_u_hyper(x, &guh); }},
        {"string", [](XDR *x) { return vek_xdr_string(x, &gstr, 16); },
         [](XDR *x) { return xdr_string(x, &gstr, 16); }},
        {"string past its bound", [](XDR *x) { return vek_xdr_string(x, &gstr, 6); },
         [](XDR *x) { return xdr_string(x, &gstr, 6); }},
        {"array",
         [](XDR *x) {
             // The bound of 8 exceeds the count of 3, so all three elements are encoded after the
             // count.
             return vek_xdr_array(x, reinterpret_cast<char **>(&garr), &gcount, 8, sizeof(int),
                                  reinterpret_cast<xdrproc_t>(xdr_int));
         },
         [](XDR *x) {
             return xdr_array(x, reinterpret_cast<char **>(&garr), &gcount, 8, sizeof(int),
                              reinterpret_cast<xdrproc_t>(xdr_int));
         }},
        {"pointer",
         [](XDR *x) {
             return vek_xdr_pointer(x, reinterpret_cast<char **>(&gptr), sizeof(int),
                                    reinterpret_cast<xdrproc_t>(xdr_int));
         },
         [](XDR *x) {
             return xdr_pointer(x, reinterpret_cast<char **>(&gptr), sizeof(int),
                                reinterpret_cast<xdrproc_t>(xdr_int));
         }},
    };
    // Each side gets its own buffer, so nothing written by one routine can leak into the other's
    // result.
    for (const auto &c : cases) {
        bool ok1 = false, ok2 = false;
        auto a = encode(c.ours, ok1);
        auto b = encode(c.theirs, ok2);
        // Comparing the flags covers the failing cases as well as the successful ones.
        EXPECT_EQ(ok1, ok2) << c.name;
        EXPECT_EQ(a, b) << c.name;
    }
}

TEST(RpcrtXdr, DecodedArrayIsReleasedByFree) {
    // A count of 2 followed by two elements, which the assertions below expect to read as 5 and
    // -5.
    const unsigned char wire[] = {0, 0, 0, 2, 0, 0, 0, 5, 0xff, 0xff, 0xff, 0xfb};
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(const_cast<unsigned char *>(wire)), sizeof wire,
                  XDR_DECODE);
    struct {
        u_int n;
        int *v;
    } arr{0, nullptr};
    ASSERT_TRUE(vek_xdr_array(&x, reinterpret_cast<char **>(&arr.v), &arr.n, 4, sizeof(int),
                              reinterpret_cast<xdrproc_t>(vek_xdr_int)));
    ASSERT_EQ(arr.n, 2u);
    EXPECT_EQ(arr.v[0], 5);
    EXPECT_EQ(arr.v[1], -5);
    // The stream is gone, but the decoded array still belongs to arr until it is freed.
    xdr_destroy(&x);
    // xdr_free hands the routine the object's address: free the array through a wrapper.
    struct Holder {
        // Holds the count and the pointer together, so a single object address is enough to reach
        // the whole array.
        static bool_t proc(XDR *xx, void *p) {
            auto *a = static_cast<decltype(arr) *>(p);
            return vek_xdr_array(xx, reinterpret_cast<char **>(&a->v), &a->n, 4, sizeof(int),
                                 reinterpret_cast<xdrproc_t>(vek_xdr_int));
        }
    };
    // In free mode the same array routine releases v; the next check expects it to leave v null.
    vek_xdr_free(reinterpret_cast<xdrproc_t>(Holder::proc), &arr);
    EXPECT_EQ(arr.v, nullptr);
}

TEST(RpcrtXdr, InlineGivesBufferOnMemoryStreamAndNullOnStdioAndFree) {
    char buf[16];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    // Of 16 bytes, inline hands out 8 and advances the position by 8, as the following check
    // confirms.
    EXPECT_NE(vek_xdr_inline(&x, 8), nullptr);
    EXPECT_EQ(xdr_getpos(&x), 8u);
    EXPECT_EQ(vek_xdr_inline(&x, 12), nullptr); // only 8 bytes left
    xdr_destroy(&x);

    // A stdio stream has no buffer to lend, so inline must answer null there.
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    xdrstdio_create(&x, f, XDR_ENCODE);
    EXPECT_EQ(vek_xdr_inline(&x, 4), nullptr);
    xdr_destroy(&x);
    fclose(f);

    // The zeroed struct has only its mode set, so inline must return null from the mode alone.
    XDR freeing;
    std::memset(&freeing, 0, sizeof freeing);
    freeing.x_op = XDR_FREE;
    EXPECT_EQ(vek_xdr_inline(&freeing, 4), nullptr);
}

} // namespace
