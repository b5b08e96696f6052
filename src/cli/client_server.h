// Client and server drivers of a transfer: once the peer runs and the two
// descriptors exist, one of these runs the transfer in the process.
#pragma once

// Runs the client's side (pid: the peer's process or -1). A sending client
// ends the process itself; a receiving one returns its exit code.
int client_run(int f_in, int f_out, int pid, int argc, char** argv);
// The server's sending and receiving roles; they never return.
[[noreturn]] void server_sender(int f_in, int f_out, int argc, char** argv);
[[noreturn]] void server_recv(int f_in, int f_out, int argc, char** argv);
