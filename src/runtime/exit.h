// Exit routine and exit codes.
//
// Every process ends through _exit_cleanup(code, file, line). The routine runs
// eight stages in order, each at most once per process; a stage that fails and
// calls _exit_cleanup again resumes at the next stage (cleanup_step only grows).
// The first non-zero code recorded wins; a clean exit (code 0) is turned into
// 23, 24 or 25 from io_error_flags and transfer_error_seen at stage 4 (23
// outranks 24, which outranks 25). Recorded children get SIGUSR1 only when the
// code was non-zero before that derivation.
//
// Stages: 0 pending newline, 1 peer child's status, 2 keep a partial file,
// 3 flush, 4 remove the temporary file, signal children, remove the pid file,
// derive the code, final line, 5 debug line, 6 MSG_ERROR_EXIT and drain,
// 7 a failing server's 100 ms pause and pre_exit_hook; then exit(). Stages
// 2, 3 and 6 act on the layers above through runtime/callbacks.h.
//
// A negative line marks an exit that answers the peer's own MSG_ERROR_EXIT: it
// writes no error line (outside a daemon or log file) and sends no reply.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct file_entry;

// Exit codes and their texts (the table in exit.cc drives error_code_name).
enum : int {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_PROTOCOL = 2,
    EXIT_FILE_SELECT = 3,
    EXIT_UNSUPPORTED = 4,
    EXIT_PROTOCOL_START = 5,
    EXIT_SOCKET_IO = 10,
    EXIT_FILE_IO = 11,
    EXIT_PROTOCOL_STREAM = 12,
    EXIT_DIAGNOSTICS = 13,
    EXIT_IPC = 14,
    EXIT_SIBLING_CRASHED = 15,
    EXIT_SIBLING_ABNORMAL = 16,
    EXIT_SIGUSR1 = 19,
    EXIT_SIGNAL = 20,
    EXIT_WAITPID = 21,
    EXIT_NO_MEMORY = 22,
    EXIT_PARTIAL = 23,
    EXIT_VANISHED = 24,
    EXIT_MAX_DELETE = 25,
    EXIT_TIMEOUT = 30,
    EXIT_CONNECT_TIMEOUT = 35,
    EXIT_SHELL_FAILED = 124,
    EXIT_SHELL_KILLED = 125,
    EXIT_CMD_NOT_RUN = 126,
    EXIT_CMD_NOT_FOUND = 127,
};

// io_error_flags bits: set by the transfer, exchanged with the peer, turned
// into the exit code at the end.
enum : uint32_t {
    IO_ERROR_GENERAL = 0x1,     // a file or directory was unreadable or unlistable
    IO_ERROR_VANISHED = 0x2,    // a source file vanished
    IO_ERROR_MAX_DELETE = 0x4,  // deletions were stopped by --max-delete
};
extern uint32_t io_error_flags;

// Exit state (process-wide, all start at 0).
extern int exit_code;
extern const char* exit_file;
extern int exit_line;
extern int first_code;
extern int cleanup_step;

// Registration of the file being received (set by the receiver).
extern const char* cleanup_fname;      // temporary file's name
extern const char* cleanup_new_fname;  // name a kept partial file receives
extern file_entry* cleanup_file;
extern int cleanup_fd_r;               // open basis file, -1 when none
extern int cleanup_fd_w;               // open output file, -1 when none
extern int literal_data_received;      // literal data reached the output
extern pid_t cleanup_pid;              // process that owns the daemon pid file

// State owned by other modules but read by the exit routine.
extern pid_t peer_child_pid;       // remote-shell or local-server child, -1 when none
extern int flush_on_signal_exit;   // the I/O engine ends the process for a deferred signal
extern int end_exchange_begun;     // the end-of-run exchange with the peer has begun

[[noreturn]] void _exit_cleanup(int code, const char* file, int line);
#define exit_cleanup(code) _exit_cleanup((code), __FILE__, __LINE__)
// The same routine run from a signal handler. The signal may have caught the
// process inside the C library (the allocator, a stream), so the routine ends
// with _exit after flushing the streams instead of exit: the library's own
// exit-time work could wait for ever on a lock the interrupted call holds.
[[noreturn]] void _exit_cleanup_from_signal(int code, const char* file, int line);
#define exit_cleanup_from_signal(code) _exit_cleanup_from_signal((code), __FILE__, __LINE__)

void cleanup_register(const char* fname, const char* new_fname, file_entry* file, int fd_r, int fd_w);
void cleanup_disarm();
void cleanup_set_pidfile_owner(pid_t pid);
void pre_exit_hook();

[[noreturn]] void exit_out_of_memory(const char* tag);
[[noreturn]] void exit_buffer_overflow(const char* tag);

// Text of a code from the table, or nullptr.
const char* error_code_name(int code);
// Writes the final "zelbo error: ..." / "zelbo warning: ..." line, or for code
// 0 the byte-count line to the log only.
void log_exit_status(int code, const char* file, int line);

// Tests: puts every exit-state global back to its start value.
void reset_exit_state();
