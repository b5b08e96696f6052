/*
 * Ends the process through a fixed series of cleanup stages and turns the resulting code into a
 * final report. The stages work on process-wide globals that other code fills in beforehand, such
 * as the temporary file's name, the peer child and the error bits. _exit_cleanup records the code
 * and its origin, then steps through the stages; the fourth-numbered one settles the code and
 * calls log_exit_status. Because progress is held in cleanup_step and not in a local, a nested
 * call continues the same run. The out-of-memory and overflow helpers log their tag first and then
 * enter the same path.
 */
#include "runtime/exit.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/callbacks.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/params.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "settings/stats.h"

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

namespace {

// Has the type that a signal handler may write; it selects the way the process ends once the
// stages are done.
volatile sig_atomic_t exit_in_signal_handler = 0;

struct exit_code_row {
    int code;
    const char* text;
};

// Ends with the row of code 0 and no text.
const exit_code_row exit_code_table[] = {
    { EXIT_USAGE, "syntax or usage error" },
    { EXIT_PROTOCOL, "protocol incompatibility" },
    { EXIT_FILE_SELECT, "errors selecting input/output files, dirs" },
    { EXIT_UNSUPPORTED, "requested action not supported" },
    { EXIT_PROTOCOL_START, "error starting client-server protocol" },
    { EXIT_SOCKET_IO, "error in socket IO" },
    { EXIT_FILE_IO, "error in file IO" },
    { EXIT_PROTOCOL_STREAM, "error in zelbo protocol data stream" },
    { EXIT_DIAGNOSTICS, "errors with program diagnostics" },
    { EXIT_IPC, "error in IPC code" },
    { EXIT_SIBLING_CRASHED, "sibling process crashed" },
    { EXIT_SIBLING_ABNORMAL, "sibling process terminated abnormally" },
    { EXIT_SIGUSR1, "received SIGUSR1" },
    { EXIT_SIGNAL, "received SIGINT, SIGTERM, or SIGHUP" },
    { EXIT_WAITPID, "waitpid() failed" },
    { EXIT_NO_MEMORY, "error allocating core memory buffers" },
    { EXIT_PARTIAL, "some files/attrs were not transferred (see previous errors)" },
    { EXIT_VANISHED, "some files vanished before they could be transferred" },
    { EXIT_MAX_DELETE, "the --max-delete limit stopped deletions" },
    { EXIT_TIMEOUT, "timeout in data send/receive" },
    { EXIT_CONNECT_TIMEOUT, "timeout waiting for daemon connection" },
    { EXIT_SHELL_FAILED, "remote shell failed" },
    { EXIT_SHELL_KILLED, "remote shell killed" },
    { EXIT_CMD_NOT_RUN, "remote command could not be run" },
    { EXIT_CMD_NOT_FOUND, "remote command not found" },
    { 0, nullptr },
};

bool log_file_named()
{
    return log_file && *log_file;
}

// Stage 4: tidy up, derive the code from the error bits, write the final line.
void remove_leftovers_and_report(int line)
{
    // Comes after stage 2, so the partial-file callback has had its turn before the temporary file
    // is removed.
    if (cleanup_fname)
        guarded_unlink(cleanup_fname);
    // Only an exit that is already failing tells the children; a code that
    // the error bits produce below does not.
    if (exit_code)
        signal_forked_children(SIGUSR1);
    // A forked child inherits cleanup_pid, so the comparison with its own pid keeps it from
    // deleting the parent's pid file.
    if (cleanup_pid && cleanup_pid == getpid()) {
        const char* pid_file = daemon_pid_file();
        if (pid_file && *pid_file)
            unlink(pid_file);
    }
    // Tested from the mildest up, so the later test wins: a general error
    // outranks a vanished file, which outranks stopped deletions.
    if (!exit_code) {
        // With the vanished and max-delete bits both set, 25 is stored first and 24 then replaces
        // it.
        if (io_error_flags & IO_ERROR_MAX_DELETE)
            exit_code = EXIT_MAX_DELETE;
        if (io_error_flags & IO_ERROR_VANISHED)
            exit_code = EXIT_VANISHED;
        if ((io_error_flags & IO_ERROR_GENERAL) || transfer_error_seen)
            exit_code = EXIT_PARTIAL;
    }
    // Uses the line as passed, so a negative one suppresses the error line here, although
    // exit_line was made positive. A daemon reports in any case; with a named log file a server
    // does too, and a client does when STATS output is below level 1.
    if ((exit_code && line > 0) || am_daemon || (log_file_named() && (am_server || !INFO_GTE(STATS, 1))))
        log_exit_status(exit_code, exit_file, exit_line);
}

} // namespace

void _exit_cleanup(int code, const char* file, int line)
{
    // Ignored for the rest of the process, so neither signal can break into the stages below.
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    // While the code is still 0, a later call may replace it along with its place. If a stage of a
    // clean exit fails with 12, the report names 12 and the failing spot; after that the recorded
    // place stays.
    if (!exit_code) {
        exit_code = code;
        exit_file = file;
        exit_line = line < 0 ? -line : line;
    }
    // Remembers that this exit was requested as clean. If stage 4 then derives 23, log_exit_status
    // sees the 2 and writes no error line.
    if (am_server && code == 0)
        am_server = 2;

    // Each stage bumps the counter before it runs, so a stage that fails and
    // calls this routine again is not repeated: the inner call goes on with
    // the next stage and exits.
    while (cleanup_step < 8) {
        switch (cleanup_step++) {
        case 0:
            // Kept for the debug line of stage 5 alone, where it shows the requested code beside
            // the final one.
            first_code = code;
            if (newline_pending) {
                newline_pending = 0;
                fputc('\n', stdout);
                fflush(stdout);
            }
            if (DEBUG_GTE(EXIT, 2))
                log_printf(LOGCODE_INFO, "[%s] _exit_cleanup(code=%d, file=%s, line=%d): entered\n",
                    role_name(), code, file, line);
            break;
        case 1:
            if (peer_child_pid != -1) {
                int status = 0;
                if (wait_for_child(peer_child_pid, &status, 1) == peer_child_pid) {
                    // Takes the exit status from the second byte: a child that exited with 12
                    // yields 0x0c00 and so 12. One killed by a signal has 0 there and changes
                    // nothing. The larger code wins, so a child's 23 replaces a recorded 12.
                    int child_code = (status >> 8) & 0xff;
                    if (child_code > exit_code)
                        exit_code = child_code;
                }
            }
            break;
        case 2:
            if (keep_partial_file_callback)
                keep_partial_file_callback();
            break;
        case 3:
            if (flush_on_signal_exit) {
                flush_on_signal_exit = 0;
                // A signal exit flushes only when flush_on_signal_exit was set; without it the
                // stream is left alone.
                if (code == EXIT_SIGNAL && flush_stream_callback)
                    flush_stream_callback();
            }
            // Both values are tested because stage 1 may have raised exit_code although this call
            // asked for 0. The two flushes exclude each other, as EXIT_SIGNAL is not 0.
            if (!exit_code && !code && flush_stream_callback)
                flush_stream_callback();
            break;
        case 4:
            remove_leftovers_and_report(line);
            break;
        case 5:
            if (DEBUG_GTE(EXIT, 1))
                log_printf(LOGCODE_INFO,
                    "[%s] _exit_cleanup(code=%d, file=%s, line=%d): about to call exit(%d)%s\n", role_name(),
                    first_code, exit_file, exit_line, exit_code, dry_run ? " (DRY RUN)" : "");
            break;
        case 6:
            if (report_error_exit_callback)
                report_error_exit_callback(line);
            break;
        case 7:
            // The code is final by now, so a partial transfer derived in stage 4 also causes the
            // pause.
            if (am_server && exit_code)
                sleep_ms(100);
            pre_exit_hook();
            break;
        }
    }
    if (exit_in_signal_handler) {
        // _exit does not write out stdio buffers, so pending output would be lost without this.
        fflush(nullptr);
        _exit(exit_code);
    }
    exit(exit_code);
}

void _exit_cleanup_from_signal(int code, const char* file, int line)
{
    // Must be set before the call, which does not return.
    exit_in_signal_handler = 1;
    _exit_cleanup(code, file, line);
}

// Stores the pointers without copying, so both names must stay valid until cleanup_disarm or the
// next registration.
void cleanup_register(const char* fname, const char* new_fname, file_entry* file, int fd_r, int fd_w)
{
    cleanup_fname = fname;
    cleanup_new_fname = new_fname;
    cleanup_file = file;
    cleanup_fd_r = fd_r;
    cleanup_fd_w = fd_w;
}

// Only forgets the registration: it closes no descriptor and removes no file. With cleanup_fname
// null, stage 4 has nothing to unlink.
void cleanup_disarm()
{
    cleanup_fname = cleanup_new_fname = nullptr;
    cleanup_fd_r = cleanup_fd_w = -1;
    literal_data_received = 0;
}

void cleanup_set_pidfile_owner(pid_t pid)
{
    cleanup_pid = pid;
}

void pre_exit_hook()
{
}

// The exit_cleanup macro records this file and line, so the tag in the message is what identifies
// the operation that failed.
void exit_out_of_memory(const char* tag)
{
    log_printf(LOGCODE_ERROR, "ERROR: out of memory in %s [%s]\n", tag, role_name());
    exit_cleanup(EXIT_NO_MEMORY);
}

// Shares code 22 with the out-of-memory exit; only the message tells them apart.
void exit_buffer_overflow(const char* tag)
{
    log_printf(LOGCODE_ERROR, "ERROR: buffer overflow in %s [%s]\n", tag, role_name());
    exit_cleanup(EXIT_NO_MEMORY);
}

const char* error_code_name(int code)
{
    // Stops at the null text and not at a code, so 0 finds nothing and yields nullptr.
    for (const exit_code_row* row = exit_code_table; row->text; row++) {
        if (row->code == code)
            return row->text;
    }
    return nullptr;
}

void log_exit_status(int code, const char* file, int line)
{
    // Handled before the server test, so a clean server still logs its byte counts.
    if (code == 0) {
        log_printf(LOGCODE_LOG_ONLY, "sent %s bytes  received %s bytes  total size %s\n",
            format_num_plain(stats.bytes_written), format_num_plain(stats.bytes_read),
            format_num_plain(stats.total_size));
        return;
    }
    // A server whose exit began clean leaves the report to its client.
    if (am_server == 2)
        return;
    const char* text = error_code_name(code);
    // Reached when the code is not in the table, for instance an unlisted status taken over from
    // the peer child.
    if (!text)
        text = "unexplained error";
    if (code == EXIT_VANISHED)
        log_printf(LOGCODE_WARNING, "zelbo warning: %s (code %d) at %s(%d) [%s=%s]\n", text, code, file, line,
            role_name(), ZELBO_VERSION);
    else
        log_printf(LOGCODE_ERROR, "zelbo error: %s (code %d) at %s(%d) [%s=%s]\n", text, code, file, line,
            role_name(), ZELBO_VERSION);
}

// Idle pids and descriptors differ: peer_child_pid and both descriptors go back to -1, as 0 is a
// valid descriptor and stage 1 waits for any pid but -1, while cleanup_pid uses 0 for "no owner".
void reset_exit_state()
{
    io_error_flags = 0;
    exit_code = 0;
    exit_file = nullptr;
    exit_line = 0;
    first_code = 0;
    cleanup_step = 0;
    cleanup_fname = cleanup_new_fname = nullptr;
    cleanup_file = nullptr;
    cleanup_fd_r = cleanup_fd_w = -1;
    literal_data_received = 0;
    cleanup_pid = 0;
    peer_child_pid = -1;
    flush_on_signal_exit = 0;
    end_exchange_begun = 0;
    exit_in_signal_handler = 0;
}
