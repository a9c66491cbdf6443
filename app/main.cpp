#include "app/CLI_Display.h"
#include "app/Dispatch.h"
#include "lib/unix/aInterrupt.h"

int main(int argc, char** argv) {
    // Ctrl-C or SIGTERM stops the running operation at its next safe point; the
    // operation says what state it left things in, and the status tells a script that
    // the run was cut short (130 or 143), whatever the operation returned.
    aInterrupt_Install();
    CLI_Display display;
    const int status = run_updater(argc, argv, display, make_updater);
    const int interrupted = aInterrupt_ExitStatus();
    return interrupted != 0 ? interrupted : status;
}
