/* Every public header must serve C callers too. */
#include <vekcsock/clogmod.h>
#include <vekcsock/config.h>
#include <vekcsock/cprocess.h>
#include <vekcsock/csock.h>
#include <vekcsock/cstr.h>
#include <vekcsock/ctimer.h>
#include <vekcsock/datastruct.h>
#include <vekcsock/getargs.h>
#include <vekcsock/shringbuf.h>
#include <vekcsock/slab.h>
#include <vekcsock/stringlist.h>
#include <vekcsock/vekcsock_test.h>
#include <vekcsock/vekipc.h>

/* A prototype precedes the definition, so the function is declared before use in C as well. */
int vekcsock_headers_c_option_kind(void);

int vekcsock_headers_c_option_kind(void) {
    /* Builds an option entry in C with GETARGS_OPT and the debug_option handler. */
    static const getargs_option table[] = {
        {GETARGS_OPT('D', GETARGS_VALUE), 0, "switch debug logs on", debug_option},
    };
    /* Calls stringlist_free on a null list through C. */
    stringlist *l = 0;
    stringlist_free(&l);
    /* Returns the upper bits of the packed option value, so the macro's result is actually used. */
    return (int)(table[0].opt >> 16);
}
