#include "daemon/callbacks.h"

int (*client_run_callback)(int f_in, int f_out, int pid, int argc, char** argv) = nullptr;
void (*server_options_callback)(char** args, int* argc_p) = nullptr;
void (*send_protected_arg_list_callback)(int fd, char** args) = nullptr;
