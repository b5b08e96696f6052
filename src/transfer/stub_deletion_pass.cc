// Weak stand-ins until the deletion of extraneous files is in the tree.
#include "transfer/stub_deletion_pass.h"

__attribute__((weak)) void delete_in_dir(char*, file_entry*, dev_t)
{
}

__attribute__((weak)) void run_delete_pass()
{
}

__attribute__((weak)) void run_delayed_deletions()
{
}
