/*
 * Reports whether standard output is attached to a terminal.
 */
#include "lib/unix/aTerminal.h"

#include <unistd.h>

bool aTerminal_StdoutIsTerminal(void) {
    return isatty(STDOUT_FILENO) == 1;
}
