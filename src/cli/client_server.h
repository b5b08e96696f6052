// Client and server drivers of a transfer: once the peer runs and the two
// descriptors exist, one of these runs the transfer in the process.
//
// A receiving side always splits in do_recv: the parent becomes the
// generator (it keeps the output toward the sender and reads the pipe), the
// forked child the receiver (it keeps the input from the sender and writes
// the pipe). Multiplexing by role and protocol:
//   - a sending client: output multiplexed from protocol 30; input from 31,
//     or from 23 when the files-from list is not on the remote host;
//   - a receiving client: input multiplexed from 23; output when the server
//     sender expects it (sender_input_multiplexed);
//   - a server: output always multiplexed from 23 (set up by the start-up
//     code), input from 30 on the receiving side;
//   - the receiver's pipe to its generator: always multiplexed.
//
// End of run from protocol 31, across the three processes: the generator's
// fourth phase end reaches the sender's read_end_of_run, which echoes it; the
// receiver reads the echo and reports it with a plain -1 on its pipe; the
// generator then sends its final NDX_PHASE_END and ends the receiver with
// SIGUSR2.
#pragma once

struct file_list;

// Runs the client's side (pid: the peer's process or -1). A sending client
// ends the process itself; a receiving one returns its exit code.
int client_run(int f_in, int f_out, int pid, int argc, char** argv);
// The server's sending and receiving roles; they never return.
[[noreturn]] void server_sender(int f_in, int f_out, int argc, char** argv);
[[noreturn]] void server_recv(int f_in, int f_out, int argc, char** argv);
// Runs generator and receiver; the generator's exit code.
int do_recv(int f_in, int f_out, char* local_name);
// Where received files go: the name of a single file to write, or null when
// they go into the destination directory (entered).
char* get_local_name(file_list* flist, char* dest_path);
void check_alt_basis_dirs();
// The last index exchange of a run; returns only for NDX_PHASE_END.
void read_end_of_run(int f_in, int f_out);

