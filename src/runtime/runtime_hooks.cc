// Stand-ins until the runtime modules are built; they replace this file.
#include "runtime/runtime_hooks.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "runtime/exit.h"
#include "runtime/log.h"

int glob_expand(const char* arg, char*** argv_p, int* argc_p, int* maxargs_p)
{
    if (!arg)
        return -1;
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

int glob_expand_module(const char*, char* arg, char*** argv_p, int* argc_p, int* maxargs_p)
{
    return glob_expand(arg, argv_p, argc_p, maxargs_p);
}
