#include "runtime/exit.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/log.h"
#include "runtime/role.h"

// Temporary: a plain exit until the staged routine is built.
uint32_t io_error_flags = 0;
int exit_code = 0;
const char* exit_file = nullptr;
int exit_line = 0;
int first_code = 0;
int cleanup_step = 0;
const char* cleanup_fname = nullptr;
const char* cleanup_new_fname = nullptr;
file_entry* cleanup_file = nullptr;
int cleanup_fd_r = -1;
int cleanup_fd_w = -1;
int literal_data_received = 0;
pid_t cleanup_pid = 0;
pid_t peer_child_pid = -1;
int flush_on_signal_exit = 0;
int end_exchange_begun = 0;

void _exit_cleanup(int code, const char*, int)
{
    fflush(stdout);
    exit(code);
}

void cleanup_register(const char* fname, const char* new_fname, file_entry* file, int fd_r, int fd_w)
{
    cleanup_fname = fname;
    cleanup_new_fname = new_fname;
    cleanup_file = file;
    cleanup_fd_r = fd_r;
    cleanup_fd_w = fd_w;
}
void cleanup_disarm()
{
    cleanup_fname = cleanup_new_fname = nullptr;
    cleanup_fd_r = cleanup_fd_w = -1;
    literal_data_received = 0;
}
void cleanup_set_pidfile_owner(pid_t pid) { cleanup_pid = pid; }
void pre_exit_hook() {}
void exit_out_of_memory(const char* tag)
{
    log_printf(LOGCODE_ERROR, "ERROR: out of memory in %s [%s]\n", tag, role_name());
    exit_cleanup(EXIT_NO_MEMORY);
}
void exit_buffer_overflow(const char* tag)
{
    log_printf(LOGCODE_ERROR, "ERROR: buffer overflow in %s [%s]\n", tag, role_name());
    exit_cleanup(EXIT_NO_MEMORY);
}
const char* error_code_name(int) { return nullptr; }
void log_exit_status(int, const char*, int) {}
void reset_exit_state() {}
