/*
 * Reserves the storage for the hooks, null by constant initialisation before any static
 * initialiser runs, so no registration made there is overwritten.
 */
#include "protocol/callbacks.h"

void (*add_partial_dir_rule_callback)() = nullptr;
void (*file_status_callback)(int status, int ndx) = nullptr;
void (*successful_send_callback)(int ndx) = nullptr;
void (*recv_extra_file_list_callback)(int fd, int dir_ndx) = nullptr;
void (*send_extra_file_list_callback)(int fd, int at_least) = nullptr;
int (*glob_expand_callback)(const char* base, char* arg, char*** argv_p, int* argc_p, int* maxargs_p) = nullptr;
