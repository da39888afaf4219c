/* Program helpers: program name, command-line options, debug switches, error
 * output and crash reports. */
#ifndef VEKCSOCK_GETARGS_H
#define VEKCSOCK_GETARGS_H

#include <stdint.h>

#include <vekcsock/api.h>

VEKCSOCK_BEGIN_DECLS

/* Option kinds, in the upper half of getargs_option.opt. */
#define GETARGS_SWITCH 1 /* no argument; sets the int at var to 1 */
#define GETARGS_VALUE 3 /* one argument; stores the text's address in the char * at var */
#define GETARGS_OPT(letter, kind) ((uint32_t)(unsigned char)(letter) | ((uint32_t)(kind) << 16))

/* One option: the letter in the low byte of opt and its kind in the upper half;
 * the variable that receives it (may be NULL); the help text; and a handler
 * that, when given, receives the argument (NULL for a switch) instead of var
 * and reports a bad one with a non-zero result. */
typedef struct getargs_option {
    uint32_t opt;
    void *var;
    const char *help;
    int (*handler)(const char *arg);
} getargs_option;

/* Names the program in every line of the error log. */
VEKCSOCK_API void setpgmname(const char *name);

/* Remembers the usage line ("usage: <program> <synopsis>") and description. */
VEKCSOCK_API void _getargs_init(const char *program, const char *synopsis, const char *description);

/* Parses the options of argv against n table entries: letters may be grouped
 * ("-sw"), an argument may follow its letter or be the next word, "--" ends
 * the options. The index of the first word that is no option, or -1 after an
 * unknown option, a missing argument, a refused argument or -h (the problem
 * and the usage then go to standard error). */
VEKCSOCK_API int _getargs(int argc, char *const argv[], const getargs_option *table, int n);

/* Handler for -D: a list of trace names ("slab", "csock", "ctimer", "vekipc",
 * "cprocess", "all") separated by commas or blanks turns those traces of the
 * library on, into the error log. 0, or -1 for an unknown name. */
VEKCSOCK_API int debug_option(const char *arg);

/* Where error lines go: bit 0x001 standard error, bit 0x200 the system log.
 * Lines always reach the test buffer. Returns the previous setting (start: 0x001). */
VEKCSOCK_API int ctrlerrmsg(int flags);

/* Installs handlers that, on a crash signal (SEGV, BUS, ILL, FPE, ABRT),
 * write "<program>: crash: signal <n> (<name>)" and a backtrace to standard
 * error and end the process with that signal. 0, or -1. */
VEKCSOCK_API int crashdump_init(const char *program);

VEKCSOCK_END_DECLS

#endif
