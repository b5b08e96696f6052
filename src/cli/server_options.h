// Server option list: the words a client puts on its server's command line.
//
// The server learns everything about the transfer from these words (its role
// included: no protocol message names it) and parses them with the client's
// own option table, so every word built here exists in that table.
//
// How to use:
//   1. The caller fills its word array (MAX_ARGS slots) up to the program
//      name, then calls server_options, which appends "--server", the role,
//      the letter word and the long options, advancing the count.
//   2. With protected arguments a null word follows the letter word: the
//      visible command line ends there. After the peer has started, the caller
//      hands the same array to send_protected_arg_list, which writes the words
//      behind that null to the server's standard input.
//
// Invariants: the letter word lives in one static 64-byte buffer (argstr);
// formatted words are heap strings that are never freed (the process execs
// or exits); the count never passes MAX_SERVER_ARGS when this returns.
#pragma once

#include <cstdarg>

constexpr int MAX_SERVER_ARGS = 140;
constexpr int ARGSTR_SIZE = 64;

extern char argstr[ARGSTR_SIZE];

// Appends the server's option list to args at *argc_p. Ends the process on
// overflow: "argstr overflow" and "argc overflow" with 22, too many remote
// options with 1.
void server_options(char** args, int* argc_p);
// Writes the words after the first null of args (that null becomes "zelbo")
// up to the final null, each with its NUL byte ("." for an empty word), then
// one empty word, directly to fd.
void send_protected_arg_list(int fd, char** args);

// A new heap string formatted with the bounded formatter; out of memory ends
// the process with the tag `who`.
char* format_heap_word(const char* who, const char* format, ...) __attribute__((format(printf, 2, 3)));
