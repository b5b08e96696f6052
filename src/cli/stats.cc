/*
 * Freezes the byte totals of a run, passes them to the process that reports them, prints the
 * summary, and turns ended children into exit codes. exchange_end_stats copies the counters in
 * `stats` into total_read and total_written, takes end_time, and may replace the totals with the
 * peer's; print_transfer_summary only formats the result, so the exchange has to come first. The
 * writing and reading halves of the exchange must handle the same fields in the same order under
 * the same protocol test. Waiting for a child stands apart from these totals.
 */
#include "cli/stats.h"

#include <cerrno>
#include <cstdio>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/startup.h"
#include "protocol/io.h"
#include "protocol/numbers.h"
#include "protocol/wire.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

// Reduces human_readable to 0 or 1 before the call, so a level of 2 gives the level 1 form here,
// while format_num_human passes the 2 on.
const char* format_num_grouped(int64_t num)
{
    return format_big_int(num, human_readable != 0, nullptr);
}

const char* format_dnum_grouped(double num, int fraction_digits)
{
    return format_big_double(num, human_readable != 0, fraction_digits);
}

const char* format_num_human(int64_t num)
{
    return format_big_int(num, human_readable, nullptr);
}

const char* format_dnum_human(double num, int fraction_digits)
{
    return format_big_double(num, human_readable, fraction_digits);
}

// Sends the fields in the order exchange_end_stats reads them, each with the same last argument. A
// field added here needs its read there under the same version test, or the two sides lose step in
// the stream.
static void write_end_totals(int fd)
{
    write_varlong_or_longint(fd, total_read, 3);
    write_varlong_or_longint(fd, total_written, 3);
    write_varlong_or_longint(fd, stats.total_size, 3);
    if (protocol_version >= 29) {
        write_varlong_or_longint(fd, stats.flist_build_ms, 3);
        write_varlong_or_longint(fd, stats.flist_transfer_ms, 3);
    }
}

// The totals are copied before anything is sent, so the bytes of this exchange are not in them.
// Each role test returns early and leaves fewer cases for the code after it: the reads at the end
// run only in a client that is neither generator nor sender.
void exchange_end_stats(int fd)
{
    end_time = time(nullptr);
    total_read = stats.bytes_read;
    total_written = stats.bytes_written;

    // Comes before the role tests, so generators and servers print their heap figures too.
    if (INFO_GTE(STATS, 3)) {
        print_heap_stats();
    }
    if (am_generator)
        return;
    // A daemon goes on only as a sender that has a descriptor to write to.
    if (am_daemon && (fd < 0 || !am_sender))
        return;

    if (am_server) {
        if (am_sender)
            write_end_totals(fd);
        return;
    }
    if (am_sender) {
        // The replay of a batch is a receiving client: it reads these totals
        // from the batch file as from a sending server.
        if (write_batch && batch_fd >= 0)
            write_end_totals(batch_fd);
        return;
    }
    if (fd < 0)
        return;
    // The sender's writes are our reads and the other way round.
    total_written = read_varlong_or_longint(fd, 3);
    total_read = read_varlong_or_longint(fd, 3);
    stats.total_size = read_varlong_or_longint(fd, 3);
    // Below protocol 29 the sender leaves out the two times, so reading them would take bytes that
    // belong to something else.
    if (protocol_version >= 29) {
        stats.flist_build_ms = read_varlong_or_longint(fd, 3);
        stats.flist_transfer_ms = read_varlong_or_longint(fd, 3);
    }
}

// A total of 0 leaves buf empty, so just the label and the 0 are printed. With total 12, dirs 2
// and symlinks 1, the regular count is 12 - 2 - 1 = 9 and the text ends in "(reg: 9, dir: 2, link:
// 1)".
void print_count_breakdown(const char* label, const file_type_counts* c)
{
    char buf[1024];
    size_t len = 0;
    buf[0] = '\0';
    if (c->total != 0) {
        const struct {
            const char* name;
            int64_t count;
        } kinds[] = {
            { "reg", (int64_t)c->total - c->dirs - c->symlinks - c->devices - c->specials },
            { "dir", c->dirs },
            { "link", c->symlinks },
            { "dev", c->devices },
            { "special", c->specials },
        };
        // The opening parenthesis goes out with the first non-zero kind, whichever that is.
        const char* sep = " (";
        for (const auto& k : kinds) {
            if (k.count == 0)
                continue;
            int n = bounded_snprintf(
                buf + len, sizeof buf - len, "%s%s: %s", sep, k.name, format_num_grouped(k.count));
            // A result as large as the room left means the text was cut. len then stops at 1023,
            // the terminator's place, so the room passed to the next call never falls to 0.
            if (n > 0)
                len += (size_t)n < sizeof buf - len ? (size_t)n : sizeof buf - len - 1;
            sep = ", ";
        }
        // The closing parenthesis needs a byte besides the terminator, so a text that filled the
        // buffer goes without it.
        if (len > 0 && len < sizeof buf - 1) {
            buf[len++] = ')';
            buf[len] = '\0';
        }
    }
    log_printf(LOGCODE_INFO, "%s: %s%s\n", label, format_num_grouped(c->total), buf);
}

void print_heap_stats()
{
    struct mallinfo2 mi = mallinfo2();
    log_printf(LOGCODE_CLIENT_ONLY, "\n");
    log_printf(LOGCODE_INFO, "zelbo[%d] (%s%s%s) heap statistics:\n", (int)getpid(),
        am_server ? "server " : "", am_daemon ? "daemon " : "", role_name());
    log_printf(LOGCODE_INFO, "  arena:     %10ld   (bytes from sbrk)\n", (long)mi.arena);
    log_printf(LOGCODE_INFO, "  ordblks:   %10ld   (chunks not in use)\n", (long)mi.ordblks);
    log_printf(LOGCODE_INFO, "  smblks:    %10ld\n", (long)mi.smblks);
    log_printf(LOGCODE_INFO, "  hblks:     %10ld   (chunks from mmap)\n", (long)mi.hblks);
    log_printf(LOGCODE_INFO, "  hblkhd:    %10ld   (bytes from mmap)\n", (long)mi.hblkhd);
    log_printf(LOGCODE_INFO, "  allmem:    %10ld   (bytes from sbrk + mmap)\n", (long)(mi.arena + mi.hblkhd));
    log_printf(LOGCODE_INFO, "  usmblks:   %10ld\n", (long)mi.usmblks);
    log_printf(LOGCODE_INFO, "  fsmblks:   %10ld\n", (long)mi.fsmblks);
    log_printf(LOGCODE_INFO, "  uordblks:  %10ld   (bytes used)\n", (long)mi.uordblks);
    log_printf(LOGCODE_INFO, "  fordblks:  %10ld   (bytes free)\n", (long)mi.fordblks);
    log_printf(LOGCODE_INFO, "  keepcost:  %10ld   (bytes in releasable chunk)\n", (long)mi.keepcost);
}

void print_transfer_summary()
{
    if (INFO_GTE(STATS, 2)) {
        log_printf(LOGCODE_CLIENT_ONLY, "\n");
        print_count_breakdown("Number of files", &stats.files);
        if (protocol_version >= 29)
            print_count_breakdown("Number of created files", &stats.created);
        if (protocol_version >= 31)
            print_count_breakdown("Number of deleted files", &stats.deleted);
        log_printf(LOGCODE_INFO, "Number of regular files transferred: %s\n",
            format_num_grouped(stats.transferred_files));
        log_printf(LOGCODE_INFO, "Total file size: %s bytes\n", format_num_human(stats.total_size));
        log_printf(LOGCODE_INFO, "Total transferred file size: %s bytes\n",
            format_num_human(stats.transferred_size));
        log_printf(LOGCODE_INFO, "Literal data: %s bytes\n", format_num_human(stats.literal_bytes));
        log_printf(LOGCODE_INFO, "Matched data: %s bytes\n", format_num_human(stats.matched_bytes));
        log_printf(LOGCODE_INFO, "File list size: %s\n", format_num_human(stats.flist_bytes));
        // A build time of 0 hides both lines, the transfer time included.
        if (stats.flist_build_ms) {
            log_printf(LOGCODE_INFO, "File list generation time: %s seconds\n",
                format_dnum_grouped((double)stats.flist_build_ms / 1000, 3));
            log_printf(LOGCODE_INFO, "File list transfer time: %s seconds\n",
                format_dnum_grouped((double)stats.flist_transfer_ms / 1000, 3));
        }
        log_printf(LOGCODE_INFO, "Total bytes sent: %s\n", format_num_human(total_written));
        log_printf(LOGCODE_INFO, "Total bytes received: %s\n", format_num_human(total_read));
    }
    if (INFO_GTE(STATS, 1)) {
        log_printf(LOGCODE_CLIENT_ONLY, "\n");
        // The times are whole seconds; the half second keeps the divisor above 0 when a run ends
        // in the second it began. 1000 bytes in 2 seconds give 1000 / 2.5 = 400 bytes/sec.
        double secs = (double)(end_time - start_time) + 0.5;
        log_printf(LOGCODE_INFO, "sent %s bytes  received %s bytes  %s bytes/sec\n",
            format_num_human(total_written), format_num_human(total_read),
            format_dnum_human((double)(total_written + total_read) / secs, 2));
        // An empty run moved no bytes: the ratio of nothing to nothing is 0.
        double moved = (double)(total_written + total_read);
        // A total size of 1000000 with 20000 bytes moved gives a speedup of 50.
        double speedup = moved > 0 ? (double)stats.total_size / moved : 0.0;
        log_printf(LOGCODE_INFO, "total size is %s  speedup is %s%s\n", format_num_human(stats.total_size),
            format_dnum_grouped(speedup, 2),
            write_batch < 0 ? " (BATCH ONLY)"
                : dry_run   ? " (DRY RUN)"
                            : "");
    }
    fflush(stdout);
    fflush(stderr);
}

int exit_code_of_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // WCOREDUMP has a meaning only for a child killed by a signal, so it is asked inside this
    // branch.
    if (WIFSIGNALED(status))
        return WCOREDUMP(status) ? EXIT_SIBLING_CRASHED : EXIT_SIBLING_ABNORMAL;
    return EXIT_WAITPID;
}

// A 0 from wait_for_child means the child still runs; a negative result ends the process with
// EXIT_WAITPID.
void wait_child_with_flush(pid_t pid, int* exit_code)
{
    int status = 0;
    pid_t r;
    while ((r = wait_for_child(pid, &status, 1)) == 0) {
        usleep(20 * 1000);
        flush_output(FLUSH_FULL);
    }
    if (r < 0) {
        log_syserr(LOGCODE_ERROR, errno, "waitpid");
        exit_cleanup(EXIT_WAITPID);
    }
    *exit_code = exit_code_of_status(status);
}
