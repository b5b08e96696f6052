// The replay script NAME.sh written beside a batch file: one command line that
// runs this program again with --read-batch, the options of the recording run
// and its destination (or the script's first argument), and a here-document
// of the filter rules that were in force.
#pragma once

#include <string>

// Writes the script for batch_name (exit 3 when it cannot be opened, 11 when
// it cannot be written, 1 when a filter rule cannot be carried by it); takes
// the argument count and vector as the process received them and how many
// file arguments (sources and destination) end them.
void write_batch_shell_script(int argc, char** argv, int file_arg_cnt);
// Appends arg in a form the shell reads back as the same single word: an
// option's "NAME=" part stays bare, text with shell-special characters goes
// in single quotes.
void append_shell_quoted_arg(std::string& out, const char* arg);
// 0, or -1 when the write fell short.
int write_shell_quoted_arg(int fd, const char* arg);
// The here-document of filter_rules, one rule a line, ended by "#E#" (no
// final newline); false (nothing appended) when a rule holds a line break,
// which would end the document early.
bool append_filter_rules_heredoc(std::string& out);
// 0, or -1 when the write fell short.
int write_filter_rules_heredoc(int fd);
