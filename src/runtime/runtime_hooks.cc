// Stand-ins until the runtime modules are built; they replace this file.
#include "runtime/runtime_hooks.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "runtime/exit.h"
#include "runtime/log.h"

void refuse_wildcard_expansion(const char* arg)
{
    if (strpbrk(arg, "*?[")) {
        log_printf(LOGCODE_ERROR, "zelbo: wildcard expansion of protected arguments is not supported yet: %s\n", arg);
        exit_cleanup(EXIT_UNSUPPORTED);
    }
}

// Appends a copy of one argument to the growing vector and counts it; returns -1 for a null
// argument, leaving the vector alone.
int glob_expand(const char* arg, char*** argv_p, int* argc_p, int* maxargs_p)
{
    if (!arg)
        return -1;
    refuse_wildcard_expansion(arg);
    // Grows while one slot would still be free after the append: with 99 of 100 used, room is made
    // for 200.
    if (*argc_p + 1 >= *maxargs_p) {
        int grown = *maxargs_p + 100;
        char** n = (char**)realloc(*argv_p, size_t(grown) * sizeof(char*));
        if (!n)
            exit_out_of_memory("glob_expand");
        *argv_p = n;
        *maxargs_p = grown;
    }
    char* copy = strdup(arg);
    if (!copy)
        exit_out_of_memory("glob_expand");
    (*argv_p)[(*argc_p)++] = copy;
    return 0;
}

// The first parameter is ignored; arg is handled as in glob_expand.
int glob_expand_module(const char*, char* arg, char*** argv_p, int* argc_p, int* maxargs_p)
{
    return glob_expand(arg, argv_p, argc_p, maxargs_p);
}
