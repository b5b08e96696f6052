/*
 * Defines the function pointers through which the daemon layer calls upwards. Null is a constant
 * initialiser, set before any initialiser that runs code, so a setter in another file cannot be
 * overwritten later.
 */
#include "daemon/callbacks.h"

int (*client_run_callback)(int f_in, int f_out, int pid, int argc, char** argv) = nullptr;
void (*server_options_callback)(char** args, int* argc_p) = nullptr;
void (*send_protected_arg_list_callback)(int fd, char** args) = nullptr;
int (*parse_arguments_callback)(int* argc_p, const char*** argv_p) = nullptr;
void (*report_option_error_callback)() = nullptr;
void (*clear_output_levels_callback)() = nullptr;
void (*limit_verbosity_words_callback)(int max) = nullptr;
void (*on_sigchld_reap_callback)(int sig) = nullptr;
void (*run_server_side_callback)(int f_in, int f_out, int argc, char** argv) = nullptr;
