// Batch files as start-up and negotiation use them: the replay script, and
// the option bits at the head of a batch file. Placeholders until batch files are built.
#pragma once

// Writes the shell script that replays the batch (the words as the process
// received them, and how many were left after the options).
void write_batch_shell_script(int argc, char** argv, int file_arg_cnt);
// Reads (replay) or writes (recording) the option bits of the batch file.
void read_batch_option_bits(int fd);
void write_batch_option_bits(int fd);
// Sets the stream-shaping options from the option bits of the batch being
// replayed, once its protocol version is known.
void apply_batch_option_bits();
