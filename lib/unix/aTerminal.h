#pragma once
// Whether the program talks to a person: progress bars and spinners redraw a line
// in place, which only makes sense on a terminal and garbles a log or a pipe.

#ifdef __cplusplus
extern "C" {
#endif

// True when standard output is a terminal.
bool aTerminal_StdoutIsTerminal(void);

#ifdef __cplusplus
}
#endif
