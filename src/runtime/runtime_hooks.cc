// Stand-ins until the runtime modules are built; they replace this file.
#include "runtime/runtime_hooks.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "runtime/containers.h"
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

void log_deletion(const char* name, mode_t mode)
{
    log_printf(LOGCODE_INFO, "deleting %s%s\n", name, S_ISDIR(mode) ? "/" : "");
}

// Weak until the containers module defines them.
__attribute__((weak)) void flist_ndx_push(flist_ndx_list* lp, int ndx)
{
    flist_ndx_item* item = (flist_ndx_item*)malloc(sizeof *item);
    if (!item)
        exit_out_of_memory("flist_ndx_push");
    item->next = nullptr;
    item->ndx = ndx;
    if (lp->tail)
        lp->tail->next = item;
    else
        lp->head = item;
    lp->tail = item;
}

__attribute__((weak)) int flist_ndx_pop(flist_ndx_list* lp)
{
    flist_ndx_item* item = lp->head;
    if (!item)
        return -1;
    int ndx = item->ndx;
    lp->head = item->next;
    if (!lp->head)
        lp->tail = nullptr;
    free(item);
    return ndx;
}
