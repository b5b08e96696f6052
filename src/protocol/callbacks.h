// What the protocol stream calls in the layers above it. The protocol layer
// includes none of them: each layer sets its callbacks here from a static
// initialiser in the file that defines the target, so they are in place when
// the program starts and every forked process inherits them. A callback left
// null is skipped.
#pragma once

// Negotiation, once the protocol version is known: adds the rule that keeps
// a relative partial directory out of the transfer (filter/filter.cc).
extern void (*add_partial_dir_rule_callback)();
// The generator's reader of its receiver: the outcome (FILE_STATUS_*) of the
// file with global index ndx (transfer/file_status.cc).
extern void (*file_status_callback)(int status, int ndx);
// The sender's reader: the receiver confirmed file ndx (transfer/sender.cc).
extern void (*successful_send_callback)(int ndx);
// The generator's reader: the incremental file list of directory dir_ndx
// arrives on fd (filelist/flist_xfer.cc).
extern void (*recv_extra_file_list_callback)(int fd, int dir_ndx);
// The I/O engine, when it would wait idle: sends more of the incremental file
// list, as send_extra_file_list (filelist/flist_xfer.cc).
extern void (*send_extra_file_list_callback)(int fd, int at_least);
// The argument reader: appends the wildcard expansions of one argument (for
// the module `base`, or null outside a module) to the vector, as
// glob_expand (filter/glob_expand.cc). Unset, the argument is kept as it is.
extern int (*glob_expand_callback)(const char* base, char* arg, char*** argv_p, int* argc_p, int* maxargs_p);
