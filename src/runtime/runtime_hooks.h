// Stubs of runtime services that the protocol stream calls: argument wildcard
// expansion and the deletion report. The runtime modules build these later and
// replace this file.
#pragma once

#include <sys/types.h>

// Appends the expansions of arg to the vector (count and allocated size in
// and out); 1 when something matched, 0 when the argument itself was
// appended, -1 after freeing the buffers for a null argument.
int glob_expand(const char* arg, char*** argv_p, int* argc_p, int* maxargs_p);
int glob_expand_module(const char* module_name, char* arg, char*** argv_p, int* argc_p, int* maxargs_p);
// Until the expansion is built, an argument that holds a wildcard ("*", "?"
// or "[") and would be expanded ends the run with exit code 4; the client
// asks this of its protected arguments before it starts the peer.
void refuse_wildcard_expansion(const char* arg);
// Reports one deleted item (name, file type in the mode).
void log_deletion(const char* name, mode_t mode);
