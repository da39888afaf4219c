// What the command-line tools share about their standard streams and their
// option numbers.
#pragma once

#include <stdint.h>

namespace toolcommon {

// Gives each of the descriptors 0, 1 and 2 that is closed /dev/null, before
// the tool opens a file or socket that would otherwise take its number (and
// receive what the tool prints). A stream opened so fails as a closed one
// does: standard input is write-only, output and errors are read-only.
// false when /dev/null cannot be opened.
bool keep_standard_descriptors();

// Whether path leads, through the kernel's descriptor links (/dev/stdout,
// /dev/fd/1, /proc/self/fd/1), to a standard descriptor that was closed
// when keep_standard_descriptors gave it /dev/null: writing there would go
// nowhere and look like success.
bool names_closed_descriptor(const char *path);

// Says on standard error that standard output could not be written, and why
// (err, an errno value; 0 when not known).
void write_error(int err);

// Flushes standard output now, for a tool that prints as things happen; the
// reason of a failure is kept for finish_output. false when it failed.
bool flush_output();

// A tool's last step with its output: flushes standard output and, when any of
// it could not be written, prints "write error: ..." on standard error and
// gives failed in place of a status of 0 (a status that already reports a
// failure stays). Otherwise status.
int finish_output(int status, int failed = 1);

// An option's number in the notation strtoull reads with base 0 (decimal,
// 0x hexadecimal, a leading 0 octal), refused above max: on every build a
// value that does not fit is an error, never cut or saturated. false when out
// of range, when the text begins with no digit, or with a "-" (a negative
// number fits no field), or when anything follows the digits ("12abc" would
// otherwise name 12, "0x" 0).
bool parse_number(const char *text, uint64_t max, uint64_t *out);

} // namespace toolcommon
