// Weak stand-ins until the hard-link groups work is in the tree.
#include "transfer/stub_hardlinks.h"

#include <cerrno>

__attribute__((weak)) int hard_link_check(file_entry*, int, char*, int, stat_holder*, int, int)
{
    return 0;
}

__attribute__((weak)) void finish_hard_link(file_entry*, const char*, int, stat_holder*, int, int, int)
{
}

__attribute__((weak)) int mark_hlink_skipped(file_entry*, file_list**)
{
    return -1;
}

__attribute__((weak)) int make_hard_link(file_entry*, const char*, const char*, int)
{
    errno = ENOSYS;
    return 0;
}
