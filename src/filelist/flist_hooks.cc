// Stand-ins until the file-list module is built; it replaces this file.
#include "filelist/flist_hooks.h"

#include "protocol/protocol_state.h"
#include "runtime/exit.h"
#include "runtime/log.h"

file_list* first_flist = nullptr;
file_list* cur_flist = nullptr;
file_list* dir_flist = nullptr;
int flist_eof = 0;
int flist_entries_total = 0;
int flist_entries_reached = 0;

int64_t entry_size(const file_entry* file)
{
    int64_t size = file->size_low;
    if (file->flags & FLAG_SIZE64) {
        int word = extra_slot_count + (file->flags & FLAG_HAS_NSEC ? 2 : 1);
        size |= int64_t(((const uint32_t*)file)[-word]) << 32;
    }
    return size;
}

void send_extra_file_list(int, int)
{
    flist_eof = 1;
}

file_list* recv_file_list(int, int)
{
    log_printf(LOGCODE_ERROR, "receiving file lists is not built yet\n");
    exit_cleanup(EXIT_UNSUPPORTED);
}

void match_hard_links(file_list*)
{
}
