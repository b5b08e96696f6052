// Wildcard expansion of a server's path arguments. A server that reads its
// arguments as text (protected arguments, or a daemon's module request) has no
// shell to expand "*", "?" and "[...]" for it, so it expands them itself, one
// "/"-separated element at a time, in the order the directories list their
// entries, honouring the daemon's filter rules. A pattern that matches nothing
// is passed on unchanged (after cleaning), so the transfer later reports the
// missing name as the user wrote it.
//
// How to use (read_args does this):
//   1. glob_expand(arg, &argv, &argc, &maxargs) for each argument (or
//      glob_expand_module with the module's name);
//   2. glob_expand(nullptr, ...) once at the end to free the buffers.
// The vector and its sizes are the caller's between calls.
#pragma once

#include <cstddef>

// Bounds of one server's expansions: past any of them, the run ends (exit 12)
// so that a pattern cannot exhaust the server's memory, nor its time (a
// "*/*/..." pattern over two links back to their own directory doubles the
// walk at every element).
constexpr int MAX_GLOB_NAMES = 100000;
constexpr size_t MAX_GLOB_BYTES = size_t(64) << 20;
constexpr long MAX_GLOB_VISITS = 1000000; // directory entries and path elements looked at

// Appends the expansions of arg; 1 when something matched, 0 when nothing
// did (the cleaned argument itself was appended), -1 after freeing the
// buffers for a null argument.
int glob_expand(const char* arg, char*** argv_p, int* argc_p, int* maxargs_p);
// Strips a leading module name and, without protected arguments, splits the
// argument at every blank followed by the module name and "/"; expands each
// piece. Nothing for a null or empty argument.
int glob_expand_module(const char* base, char* arg, char*** argv_p, int* argc_p, int* maxargs_p);
// Makes read_args expand its arguments with the two functions above.
void install_glob_expansion();
