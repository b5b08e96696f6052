// Module service: turns one daemon connection into the server side of a
// transfer for one module.
//
// In order: host access, a connection slot, the login, the user and groups to
// run as (looked up before any chroot), the module path (entered with or
// without chroot), the module's filter rules, the post- and pre-transfer
// commands, the switch of identity, "@VAVOZA: OK", the client's arguments
// parsed under the module's limits, and the server role. Every refusal is one
// "@ERROR" line to the client, a line in the daemon's log and a return of -1.
//
// Safety:
// - the client's option words are parsed as a server's: no option alias
//   files, no settings taken from the environment, batch and daemon options
//   refused or ignored;
// - a client path never leaves the module: without chroot (or chrooted below
//   an inner directory) client paths are sanitised, and the receiving side
//   reaches names beneath the module without following symbolic links;
// - the commands run with the daemon's environment cleared of every inherited
//   ZELBO_ variable, plus the module's own ZELBO_ variables; the pre-transfer
//   command's output is read to its end (what does not fit is dropped);
// - where the group "nobody" does not exist, the default group is "nogroup".
#pragma once

#include <sys/types.h>

// Most groups a module's "gid" may list.
constexpr int MODULE_GROUPS_MAX = 32;
// Room of the client's argument lines.
constexpr int MODULE_ARG_LINE_SIZE = 5120;
// Output of the pre-transfer command that is kept.
constexpr int PRE_EXEC_OUTPUT_SIZE = 5120;

int serve_module(int f_in, int f_out, int i, const char* addr, const char* host);

// 1 when a slot of the lock file is held or count is 0; 0 when all are taken
// (errno 0) or the file cannot be opened (errno set).
int claim_connection_slot(const char* fname, int count);
// Null when the command succeeded, else a heap message.
char* finish_pre_exec(pid_t pid, int write_fd, int read_fd, const char* request, char** early_argv, char** argv);
// One NUL-ended string (cut to size - 1 bytes); its length, or -1 at the end
// of input.
int read_nul_terminated_arg(int fd, char* buf, size_t size);
// The default group of a root daemon's module: "nobody", or "nogroup" where
// the system has no group "nobody".
const char* default_module_group();
// Whether the path (relative to the module's directory, or absolute), as far
// as it exists, resolves to a place at or below the module's directory. Always
// true in a module chrooted into its whole path.
bool path_stays_in_module(const char* path);
// Whether the per-item format has the %i escape, or %i or %o.
void scan_log_format(const char* format, int* has_i, int* has_o_or_i);
