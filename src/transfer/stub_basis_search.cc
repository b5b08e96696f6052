// Weak stand-ins until the basis-file search is in the tree.
#include "transfer/stub_basis_search.h"

__attribute__((weak)) int try_dests_reg(file_entry*, char*, int, char*, stat_holder*, int, int, int)
{
    return -1;
}

__attribute__((weak)) int try_dests_non(file_entry*, char*, int, char*, stat_holder*, int, int)
{
    return -1;
}

__attribute__((weak)) file_entry* find_fuzzy_basis(file_entry*, file_list**, unsigned char*)
{
    return nullptr;
}
