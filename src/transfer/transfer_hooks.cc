// Stand-ins until the transfer engine is built; it replaces this file.
#include "transfer/transfer_hooks.h"

#include "filelist/flist_hooks.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/role.h"

// Finds the list by walking from the current one, first back, then forward. A list covers
// ndx_start - 1 up to ndx_start + used - 1: with start 5 and used 3, indexes 4 to 7.
file_list* flist_for_index(int ndx, const char* tag)
{
    file_list* flist = cur_flist ? cur_flist : first_flist;
    while (flist && ndx < flist->ndx_start - 1) {
        // The walk back must stop here, because first_flist->prev is the last list, as the error
        // range below relies on.
        if (flist == first_flist) {
            flist = nullptr;
            break;
        }
        flist = flist->prev;
    }
    while (flist && ndx >= flist->ndx_start + flist->used)
        flist = flist->next;
    if (flist || !tag)
        return flist;
    int first = first_flist ? first_flist->ndx_start - 1 : 0;
    int last = first_flist ? first_flist->prev->ndx_start + first_flist->prev->used - 1 : -1;
    log_printf(
        LOGCODE_ERROR, "File-list index %d not in %d - %d (%s) [%s]\n", ndx, first, last, tag, role_name());
    exit_cleanup(EXIT_PROTOCOL);
}

