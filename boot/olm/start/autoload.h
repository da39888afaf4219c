// The autoload: a kernel start that "autoload" arms at start-up and the
// first line end typed on the console cancels.
#ifndef OLM_START_AUTOLOAD_H
#define OLM_START_AUTOLOAD_H

namespace olm {

// Posts TIMER_AUTOBOOT when "autoload" starts with 'y' or 'j' (lower case
// only).
void autoload_arm();
// From now on the console may cancel the autoload.
void autoload_listen();
// A character typed on the console: the first carriage return or line feed
// after autoload_listen cancels the autoload.
void autoload_console_char(int c);

} // namespace olm

#endif
