/*
 * Drives one transfer from a connected pair of descriptors to its end, as client or server, sender
 * or receiver. A sender passes its rules or argument words on, sends the file list, serves the
 * file data and then reads the closing index exchange. A receiver takes the file list, enters the
 * destination through get_local_name, checks the alternate basis directories and then forks in
 * do_recv. The order of the set-up calls is part of the wire protocol: both ends must switch
 * buffering or multiplexing on at the same point of the stream. Much of the state is global, so
 * whatever both halves of a receiver need has to be set before the fork.
 */
#include "cli/client_server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/output_words.h"
#include "cli/remote_shell.h"
#include "cli/startup.h"
#include "cli/stats.h"
#include "daemon/callbacks.h"
#include "daemon/module_service.h"
#include "filelist/flist.h"
#include "filelist/flist_xfer.h"
#include "filelist/hlink.h"
#include "filelist/make_file.h"
#include "filter/filter.h"
#include "filter/rule_wire.h"
#include "protocol/direct_io.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/negotiate.h"
#include "protocol/numbers.h"
#include "protocol/wire.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/made_links.h"
#include "runtime/paths.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/params.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "transfer/delstats.h"
#include "transfer/exchange.h"
#include "transfer/generator.h"
#include "transfer/item_output.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

// Adds the flag to those already set; when the flags cannot be read the descriptor is left as it
// was.
static void set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

static void set_blocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Before protocol 31 one phase end finishes the run. From 31 there are two rounds: the first is
// answered, the second returns without an answer. Because a sender does not echo the last phase
// end, a receiver reading the same stream gets nothing after it.
void read_end_of_run(int f_in, int f_out)
{
    end_exchange_begun = 1;
    for (int round = 0;; round++) {
        int32_t ndx;
        if (protocol_version < 29) {
            ndx = read_int32(f_in);
        } else {
            uint32_t iflags;
            // These attributes are read only to take them off the stream; the index alone decides
            // what happens next.
            uint8_t type;
            char alt[MAXPATHLEN];
            int alt_len;
            ndx = read_ndx_and_attrs(f_in, f_out, &iflags, &type, alt, &alt_len);
        }
        if (ndx != NDX_PHASE_END) {
            log_printf(LOGCODE_ERROR, "Invalid packet at end of run (%d) [%s]\n", ndx, role_name());
            exit_cleanup(EXIT_PROTOCOL);
        }
        if (protocol_version < 31 || round > 0)
            return;
        if (am_sender) {
            write_file_index(f_out, NDX_PHASE_END);
        } else {
            // With a batch request pipe open, the indexes still waiting on it are skipped up to
            // the deletion statistics, which are read before the -1 goes out to the generator.
            if (batch_request_pipe_fd >= 0) {
                while (read_int32(batch_request_pipe_fd) != NDX_DELETION_STATS) { }
                recv_deletion_stats(batch_request_pipe_fd);
            }
            write_int32(f_out, -1);
        }
    }
}

// Runs after get_local_name, since relative directories are looked up from the destination that
// was entered there. A directory that is missing or of the wrong type only gives a warning, and
// the run goes on.
void check_alt_basis_dirs()
{
    for (int j = 0; j < basis_dir_cnt; j++) {
        char* bdir = basis_dir[j];
        size_t len = strlen(bdir);
        if (len > 1 && bdir[len - 1] == '/')
            bdir[--len] = '\0';
        // dry_run above 1 means get_local_name would have created the destination, so it may not
        // exist and stat could not resolve a relative name from it. The name is made absolute from
        // current_dir instead.
        if (dry_run > 1 && bdir[0] != '/') {
            char buf[MAXPATHLEN];
            char* slash = strrchr(current_dir, '/');
            // A leading "../" is resolved by text, because the directory it climbs out of may be
            // absent. With current_dir "/a/b" and "../c", keep is 2, parent is "/a" and the result
            // "/a/c"; with current_dir "/b", keep is 0 and "/" is used.
            if (slash && strncmp(bdir, "../", 3) == 0) {
                size_t keep = (size_t)(slash - current_dir);
                char parent[MAXPATHLEN];
                memcpy(parent, current_dir, keep);
                parent[keep] = '\0';
                join_path(buf, sizeof buf, keep ? parent : "/", bdir + 3);
            } else {
                join_path(buf, sizeof buf, current_dir, bdir);
            }
            // buf ends with this block, while the basis_dir entry is still used later in the run,
            // so it needs a heap copy.
            char* copy = strdup(buf);
            if (!copy)
                exit_out_of_memory("check_alt_basis_dirs");
            basis_dir[j] = bdir = copy;
        }
        struct stat st;
        if (stat(bdir, &st) < 0)
            log_printf(LOGCODE_WARNING, "%s arg does not exist: %s\n", alt_dest_opt, bdir);
        else if (!S_ISDIR(st.st_mode))
            log_printf(LOGCODE_WARNING, "%s arg is not a dir: %s\n", alt_dest_opt, bdir);
    }
}

// Works by side effect as much as by result: unless it returns early or gets a bare file name, it
// changes the current directory, and the names in the list are then relative to that. A returned
// name points into dest_path, so that string must stay alive and unchanged. The caller must have
// received enough of the list for flist_entries_total to tell one entry from several.
char* get_local_name(file_list* flist, char* dest_path)
{
    if (DEBUG_GTE(RECV, 1))
        log_printf(LOGCODE_INFO, "get_local_name count=%d %s\n", (int)flist_entries_total,
            dest_path ? dest_path : "<NULL>");
    if (!dest_path || list_only)
        return nullptr;
    if (!*dest_path)
        dest_path = (char*)".";

    // A link inside a module (the administrator's, or one the module's
    // munging was off for) must not lead the destination out of it.
    if (am_daemon && module_id >= 0 && !path_stays_in_module(dest_path)) {
        log_printf(LOGCODE_ERROR, "ERROR: the destination %s leads out of the module\n", dest_path);
        exit_cleanup(EXIT_FILE_SELECT);
    }

    // The rules are matched against the name without its ending: "dir/." and "dir/" are both cut
    // to "dir", while "/" stays whole. The string is cut in place and the saved character put
    // back, because the trailing slash still matters below.
    if (daemon_filter_rules.head) {
        size_t len = strlen(dest_path);
        char saved = 0;
        size_t cut = len;
        if (len >= 2 && strcmp(dest_path + len - 2, "/.") == 0)
            cut = len - 2;
        else if (len > 1 && dest_path[len - 1] == '/')
            cut = len - 1;
        saved = dest_path[cut];
        dest_path[cut] = '\0';
        if (strcmp(dest_path, ".") != 0
            && (daemon_excludes_name(dest_path, 0) || daemon_excludes_name(dest_path, 1))) {
            log_printf(LOGCODE_ERROR, "ERROR: daemon has excluded destination \"%s\"\n", dest_path);
            exit_cleanup(EXIT_FILE_SELECT);
        }
        dest_path[cut] = saved;
    }

    struct stat st;
    if (stat(dest_path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            if (!change_dir(dest_path, 0)) {
                log_syserr(LOGCODE_ERROR, errno, "change_dir#1 %s failed", full_fname(dest_path));
                exit_cleanup(EXIT_FILE_SELECT);
            }
            // Remembers the device of the directory just entered as the root of the run.
            scan_root_dev = st.st_dev;
            return nullptr;
        }
        // An existing path that is not a directory can only be the target of one single entry, and
        // that entry must not be a directory.
        if (flist_entries_total > 1) {
            log_printf(
                LOGCODE_ERROR, "ERROR: destination must be a directory when copying more than 1 file\n");
            exit_cleanup(EXIT_FILE_SELECT);
        }
        if (flist_entries_total == 1 && flist->used > 0 && entry_is_dir(flist->entries[0])) {
            log_printf(LOGCODE_ERROR, "ERROR: cannot overwrite non-directory with a directory\n");
            exit_cleanup(EXIT_FILE_SELECT);
        }
    } else if (errno != ENOENT) {
        log_syserr(LOGCODE_ERROR, errno, "ERROR: cannot stat destination %s", full_fname(dest_path));
        exit_cleanup(EXIT_FILE_SELECT);
    }

    size_t len = strlen(dest_path);
    bool exists = stat(dest_path, &st) == 0;
    // Several entries, or a trailing slash, ask for a directory. For one file and a missing path,
    // "out/" is created and entered and null is returned, while "out" falls through and comes back
    // as the file name.
    if (flist_entries_total > 1 || (len > 0 && dest_path[len - 1] == '/')) {
        if (len > 1 && dest_path[len - 1] == '/')
            dest_path[--len] = '\0';
        if (exists) {
            log_printf(LOGCODE_ERROR, "ERROR: destination path is not a directory\n");
            exit_cleanup(EXIT_USAGE);
        }
        if (guarded_mkdir(dest_path, 0777) < 0) {
            log_syserr(LOGCODE_ERROR, errno, "mkdir %s failed", full_fname(dest_path));
            exit_cleanup(EXIT_FILE_IO);
        }
        // The range test skips an empty list. A first entry "." without a directory name stands
        // for the destination itself, so it is marked as made by this run.
        if (flist->low <= flist->high) {
            file_entry* first = flist->entries[flist->low];
            if (strcmp(entry_base_name(first), ".") == 0 && !first->dir_name)
                first->flags |= FLAG_DIR_MADE;
        }
        if (INFO_GTE(NAME, 1))
            log_printf(LOGCODE_INFO, "created directory %s\n", dest_path);
        // Raises dry_run from 1 to 2 to record that the destination may not really exist;
        // change_dir gets that as its second argument, and check_alt_basis_dirs looks at it too.
        if (dry_run)
            dry_run++;
        if (!change_dir(dest_path, dry_run > 1)) {
            log_syserr(LOGCODE_ERROR, errno, "change_dir#2 %s failed", full_fname(dest_path));
            exit_cleanup(EXIT_FILE_SELECT);
        }
        return nullptr;
    }

    // One file under a name of its own: the directory part is entered and the rest returned. "f"
    // returns "f" without a move, "/f" enters "/", and "a/b" enters "a" and returns "b".
    char* slash = strrchr(dest_path, '/');
    if (!slash)
        return dest_path;
    if (slash == dest_path) {
        if (!change_dir("/", 0)) {
            log_syserr(LOGCODE_ERROR, errno, "change_dir#3 %s failed", full_fname("/"));
            exit_cleanup(EXIT_FILE_SELECT);
        }
    } else {
        *slash = '\0';
        if (!change_dir(dest_path, 0)) {
            log_syserr(LOGCODE_ERROR, errno, "change_dir#3 %s failed", full_fname(dest_path));
            exit_cleanup(EXIT_FILE_SELECT);
        }
        *slash = '/';
    }
    return slash + 1;
}

// Must be called with the destination as the current directory. Everything up to the fork is
// shared set-up; after it the child never returns from here, and the parent returns the child's
// exit code as collected by the wait.
int do_recv(int f_in, int f_out, char* local_name)
{
    copy_links = copy_dirlinks = copy_unsafe_links = 0;
    // A complete list is matched before the fork, so both halves inherit the result. With
    // incremental lists the generator matches those already received after the fork.
    if (preserve_hard_links && !inc_recursive)
        match_hard_links(first_flist);

    int pipefds[2];
    if (make_pipe_pair(pipefds) < 0) {
        log_syserr(LOGCODE_ERROR, errno, "pipe failed in do_recv");
        exit_cleanup(EXIT_IPC);
    }

    // The text after the last slash of backup_path_buf is cut off, so only directories are made. A
    // negative result ends the run, a positive one means something was created, and zero that it
    // was already there.
    if (backup_dir) {
        char dirbuf[MAXPATHLEN];
        strlcpy(dirbuf, backup_path_buf, sizeof dirbuf);
        char* slash = strrchr(dirbuf, '/');
        if (slash)
            *slash = '\0';
        int made = make_path_dirs(dirbuf, 0);
        if (made < 0)
            exit_cleanup(EXIT_USAGE);
        if (made > 0)
            log_printf(LOGCODE_INFO, "Created backup_dir %s\n", dirbuf);
        else if (INFO_GTE(BACKUP, 1))
            log_printf(LOGCODE_INFO, "backup_dir is %s\n", dirbuf);
    }

    // From here on names that came from the peer are resolved beneath the
    // destination without following symbolic links; the directories the user
    // gave are used as given. With --keep-dirlinks a link to a directory is
    // followed only when it was there before the run: the links this run
    // makes are recorded in memory both halves share across the fork.
    if (!dry_run) {
        // "." is the destination here, because get_local_name has already changed into it.
        if (guarded_confine(".") < 0) {
            log_syserr(LOGCODE_ERROR, errno, "cannot open the destination %s", full_fname("."));
            exit_cleanup(EXIT_FILE_SELECT);
        }
        // In a daemon the option directories get no such exemption. A relative partial_dir needs
        // none, as it lies beneath the destination.
        if (!am_daemon) {
            if (temp_dir)
                guarded_add_user_dir(temp_dir);
            if (partial_dir && *partial_dir == '/')
                guarded_add_user_dir(partial_dir);
            if (backup_dir)
                guarded_add_user_dir(backup_dir);
            for (int i = 0; i < basis_dir_cnt; i++)
                guarded_add_user_dir(basis_dir[i]);
        }
        if (keep_dirlinks) {
            made_links_create();
            keep_dirlink_hook = link_kept_from_before;
        }
    }

    // Created before the fork so both halves see the generator's marks.
    if (!read_batch)
        create_requested_ndx_map();

    // Output still buffered at the fork would exist in both processes and could be written twice.
    flush_output(FLUSH_FULL);
    pid_t pid = fork_recorded();
    if (pid < 0) {
        log_syserr(LOGCODE_ERROR, errno, "fork failed in do_recv");
        exit_cleanup(EXIT_IPC);
    }

    // The child becomes the receiver: it keeps f_in, and its f_out is now the write end of the
    // pipe to the generator.
    if (pid == 0) {
        am_receiver = 1;
        msgs_via_generator = am_server;
        close(pipefds[0]);
        io_end_multiplex_out(IOBUF_KEEP_BUFS);
        // Both numbers may name one socket; closing it as output would then take the input away
        // too.
        if (f_in != f_out)
            close(f_out);
        socket_out_fd = -1;
        f_out = pipefds[1];
        // This half now writes to a local pipe only, so the write limit meant for the connection
        // is dropped.
        throttle_write_max = 0;
        // client_run sets up no input buffering when it reads a batch, so it starts here.
        if (read_batch)
            io_start_buffering_in(f_in);
        io_start_multiplex_out(f_out);

        recv_files(f_in, f_out, local_name);
        flush_output(FLUSH_FULL);
        exchange_end_stats(f_in);

        if (newline_pending) {
            fputc('\n', stdout);
            newline_pending = 0;
        }
        // Tells the generator that the files are done; from protocol 31 read_end_of_run sends a
        // second -1 on the same pipe.
        write_int32(f_out, -1);
        char total[8];
        // Low byte first, whatever the machine's byte order: a total of 258 is sent as 2, 1 and
        // six zeros.
        for (int k = 0; k < 8; k++)
            total[k] = (char)((uint64_t)stats.bytes_read >> (8 * k));
        send_msg(MSG_READ_TOTAL, total, 8, 0);
        flush_output(FLUSH_FULL);

        // A normal run does not come back from this call: the receiver is still waiting for input
        // when the generator's SIGUSR2 arrives. A return means that one more phase end came in
        // than the protocol allows.
        if (protocol_version >= 29) {
            eof_expectation = -1;
            read_end_of_run(f_in, f_out);
            log_printf(LOGCODE_ERROR, "Invalid packet at end of run [%s]\n", role_name());
            exit_cleanup(EXIT_PROTOCOL);
        }
        // Older protocols have nothing more to read, so the child sleeps until the signal ends it.
        for (;;)
            usleep(20 * 1000);
    }

    // The parent becomes the generator: it keeps f_out and reads the child's messages from the
    // pipe instead of the socket.
    am_generator = 1;
    flist_receiving = 1;
    io_end_multiplex_in(IOBUF_KEEP_BUFS);
    // client_run records what arrives from the sender, and from here on only the child reads that.
    if (write_batch && !am_server)
        end_batch_recording();
    close(pipefds[1]);
    if (f_in != f_out)
        close(f_in);
    socket_in_fd = -1;
    io_start_buffering_out(f_out);
    io_start_multiplex_in(pipefds[0]);

    // Covers the lists that arrived before the fork, which the step at the top left out.
    if (preserve_hard_links && inc_recursive) {
        for (file_list* fl = first_flist; fl; fl = fl->next)
            match_hard_links(fl);
    }

    generate_files(f_out, local_name);

    exchange_end_stats(-1);
    flush_output(FLUSH_FULL);
    // Set before the final index goes out, so that from then on the run counts as closing.
    end_exchange_begun = 1;
    if (protocol_version >= 24)
        write_file_index(f_out, NDX_PHASE_END);
    flush_output(FLUSH_FULL);

    // The flush has to come first: the sender needs the final index to finish, and the child is
    // stopped only after it has been sent.
    kill(pid, SIGUSR2);
    int code = 0;
    wait_child_with_flush(pid, &code);
    return code;
}

// negotiate_protocol has to run before the branches, as nearly each step below depends on
// protocol_version. A pid of -1 means there is no child process to wait for.
int client_run(int f_in, int f_out, int pid, int argc, char** argv)
{
    peer_child_pid = pid;
    // A batch is replayed without a live peer to exchange data with, so its descriptors keep their
    // mode.
    if (!read_batch) {
        set_nonblocking(f_in);
        set_nonblocking(f_out);
    }
    set_socket_fds(f_in, f_out);
    negotiate_protocol(f_out, f_in);
    // O_NONBLOCK belongs to the open file, not to the descriptor, so stderr can have it through
    // sharing; messages written there could then be cut short.
    set_blocking(STDERR_FILENO);

    if (am_sender) {
        keep_dirlinks = 0;
        // The sender keeps the checksums only when the output format or the log format prints them
        // with its C escape.
        if (compare_by_checksum
            && (format_has_escape(out_format, 'C') || format_has_escape(log_file_format, 'C')))
            sender_stores_checksum = 1;
        if (protocol_version >= 30)
            io_start_multiplex_out(f_out);
        else
            io_start_buffering_out(f_out);
        if (protocol_version >= 31 || (!files_from_host && protocol_version >= 23))
            io_start_multiplex_in(f_in);
        else
            io_start_buffering_in(f_in);

        // The receiving server reads the rules before the file list, so they must be sent first.
        send_filter_rules(f_out);
        // The names to send then come from the peer, over the same descriptor as its other data.
        if (files_from_host)
            files_from_fd = f_in;
        // Starts after the rules, which are therefore not part of the recording; the replay script
        // carries them in its here-document.
        if (write_batch)
            begin_batch_recording(f_out);

        file_list* flist = send_file_list(f_out, argc, argv);
        (void)flist;
        if (DEBUG_GTE(FLIST, 3))
            log_printf(LOGCODE_INFO, "file list sent\n");
        // From protocol 23 to 30 the remote list of names arrives unframed, so multiplexed input
        // can begin only once send_file_list has read it.
        if (protocol_version < 31 && protocol_version >= 23 && files_from_host)
            io_start_multiplex_in(f_in);

        flush_output(FLUSH_NORMAL);
        send_files(f_in, f_out);
        flush_output(FLUSH_FULL);
        exchange_end_stats(-1);
        if (protocol_version >= 24)
            read_end_of_run(f_in, f_out);

        // Stays 0 without a child; otherwise the child's status becomes the exit code of this
        // process.
        int code = 0;
        if (pid != -1) {
            if (DEBUG_GTE(EXIT, 2))
                log_printf(LOGCODE_INFO, "client_run waiting on %d\n", pid);
            flush_output(FLUSH_FULL);
            wait_child_with_flush(pid, &code);
        }
        print_transfer_summary();
        flush_output(FLUSH_FULL);
        exit_cleanup(code);
    }

    if (!read_batch) {
        // Input goes through the buffers in every protocol: the rules below
        // wait in the output buffer, and only the buffered reader writes them
        // while it waits for the file list.
        if (protocol_version >= 23)
            io_start_multiplex_in(f_in);
        else
            io_start_buffering_in(f_in);
        if (sender_input_multiplexed)
            io_start_multiplex_out(f_out);
        else
            io_start_buffering_out(f_out);
    }
    // A replay has no peer to send to, which the -1 stands for.
    send_filter_rules(read_batch ? -1 : f_out);
    // The local list of names is handed over to be forwarded while the file list is awaited;
    // clearing the variable marks it as taken.
    if (files_from_fd >= 0) {
        begin_files_from_forwarding(files_from_fd);
        files_from_fd = -1;
    }
    // A receiving client records its input and a sending one its output, so a batch holds the
    // sender's stream either way.
    if (write_batch)
        begin_batch_recording(f_in);

    file_list* flist = recv_file_list(f_in, -1);
    // A single entry may be a directory whose contents come in the next list. get_local_name needs
    // to know whether there is more than one entry, so that list is read first.
    if (inc_recursive && flist_entries_total == 1)
        recv_extra_file_list(f_in);

    int code = 0;
    if (flist && flist->used > 0) {
        char* local_name = get_local_name(flist, argc > 0 ? argv[0] : nullptr);
        check_alt_basis_dirs();
        code = do_recv(f_in, f_out, local_name);
    } else {
        // A sender ends as soon as its list turns out empty, so nobody is
        // left to hear an error exit: telling it would only fail to write.
        end_exchange_begun = 1;
        exchange_end_stats(-1);
        print_transfer_summary();
    }

    // The larger code wins: 0 from do_recv and 12 from the child give 12, and 23 with 12 gives 23.
    int child_code = 0;
    if (pid != -1) {
        if (DEBUG_GTE(RECV, 1))
            log_printf(LOGCODE_INFO, "client_run2 waiting on %d\n", pid);
        flush_output(FLUSH_FULL);
        wait_child_with_flush(pid, &child_code);
    }
    return code > child_code ? code : child_code;
}

// argv[0] is the directory to start from and the words after it are the sources. The module's
// restrictions are checked before anything is read from disk.
void server_sender(int f_in, int f_out, int argc, char** argv)
{
    if (DEBUG_GTE(SEND, 1))
        log_printf(LOGCODE_INFO, "server_sender starting pid=%d\n", (int)getpid());
    if (am_daemon && module_id >= 0) {
        if (module_write_only(module_id)) {
            log_printf(LOGCODE_ERROR, "ERROR: module is write only\n");
            exit_cleanup(EXIT_USAGE);
        }
        if (read_only && remove_source_files) {
            log_printf(LOGCODE_ERROR, "ERROR: --remove-%s-files cannot be used with a read-only module\n",
                remove_source_files == 1 ? "source" : "sent");
            exit_cleanup(EXIT_USAGE);
        }
    }
    if (relative_paths <= 0 && argc > 0) {
        if (!change_dir(argv[0], 0)) {
            log_syserr(LOGCODE_ERROR, errno, "change_dir#3 %s failed", full_fname(argv[0]));
            exit_cleanup(EXIT_FILE_SELECT);
        }
    }
    // The directory word is dropped even when it was not entered. With no words at all argc is now
    // -1, which is why the test below is for zero or less.
    argc--;
    argv++;
    // Static and writable, because the array takes the place of argv, whose strings are not const.
    static char dot[] = ".";
    static char* dot_argv[] = { dot, nullptr };
    if (argc <= 0 && (recursive || transfer_dirs > 0 || list_only)) {
        argc = 1;
        argv = dot_argv;
    }

    file_list* flist = send_file_list(f_out, argc, argv);
    // An empty list is a success: the process ends here without serving files or waiting for the
    // closing exchange, and client_run expects that.
    if (!flist || flist->used == 0) {
        io_end_buffering_in(IOBUF_KEEP_BUFS);
        exit_cleanup(0);
    }
    io_start_buffering_in(f_in);
    send_files(f_in, f_out);
    flush_output(FLUSH_FULL);
    exchange_end_stats(f_out);
    if (protocol_version >= 24)
        read_end_of_run(f_in, f_out);
    flush_output(FLUSH_FULL);
    exit_cleanup(0);
}

void server_recv(int f_in, int f_out, int argc, char** argv)
{
    int inverted = 0;
    // Below protocol 31 the client reads the list of names unframed, so a message sent meanwhile
    // would be taken for part of it. The output levels stay inverted until the file list is in,
    // and the second call turns them back.
    if (files_from_fd >= 0 && protocol_version < 31 && !msgs2stderr) {
        invert_output_levels();
        inverted = 1;
    }
    if (DEBUG_GTE(RECV, 1))
        log_printf(LOGCODE_INFO, "server_recv(%d) starting pid=%d\n", argc, (int)getpid());
    if (am_daemon && read_only) {
        log_printf(LOGCODE_ERROR, "ERROR: module is read only\n");
        exit_cleanup(EXIT_USAGE);
    }
    // The words are the directory and at most one destination. More means a
    // remote shell split a destination name at its blanks; writing into the
    // first piece would put the files somewhere the user never named.
    if (argc > 2) {
        log_printf(LOGCODE_ERROR,
            "ERROR: unexpected destination word \"%s\" after \"%s\": a remote shell splits a destination "
            "that holds blanks; use -s (--protect-args) to send it whole\n",
            argv[2], argv[1]);
        exit_cleanup(EXIT_USAGE);
    }
    if (argc > 0) {
        // A daemon skips the change of directory, but the word is removed in both cases, leaving
        // the destination as argv[0].
        if (!am_daemon && !change_dir(argv[0], 0)) {
            log_syserr(LOGCODE_ERROR, errno, "change_dir#4 %s failed", full_fname(argv[0]));
            exit_cleanup(EXIT_FILE_SELECT);
        }
        argc--;
        argv++;
    }

    if (protocol_version >= 30)
        io_start_multiplex_in(f_in);
    else
        io_start_buffering_in(f_in);
    recv_rules(f_in);
    if (files_from_fd >= 0) {
        begin_files_from_forwarding(files_from_fd);
        files_from_fd = -1;
    }
    file_list* flist = recv_file_list(f_in, -1);
    // Null means that receiving failed, unlike a list that is merely empty.
    if (!flist) {
        log_printf(LOGCODE_ERROR, "server_recv: recv_file_list error\n");
        exit_cleanup(EXIT_FILE_SELECT);
    }
    if (inc_recursive && flist_entries_total == 1)
        recv_extra_file_list(f_in);
    if (inverted)
        invert_output_levels();

    char* local_name = get_local_name(flist, argc > 0 ? argv[0] : nullptr);

    // Has to follow get_local_name, because the allowed depth is that of the directory now
    // entered. The results are copied since buf is reused for each path.
    if (sanitize_paths) {
        char buf[MAXPATHLEN];
        for (int j = 0; j < basis_dir_cnt; j++) {
            sanitize_path(buf, basis_dir[j], nullptr, (int)current_dir_depth, 0);
            basis_dir[j] = strdup(buf);
        }
        if (partial_dir) {
            sanitize_path(buf, partial_dir, nullptr, (int)current_dir_depth, 0);
            partial_dir = strdup(buf);
        }
    }
    check_alt_basis_dirs();

    // Rules are written relative to the module, so its directory is cut off an absolute path: with
    // "/data" as the module, module_dir_len is 5 and "/data/old" is matched as "/old". A negative
    // result means excluded.
    if (daemon_filter_rules.head) {
        for (int j = 0; j < basis_dir_cnt; j++) {
            const char* d = basis_dir[j];
            if (d[0] == '/')
                d += module_dir_len;
            if (match_filter_list(&daemon_filter_rules, LOGCODE_LOG_ONLY, d, 1) < 0)
                goto options_rejected;
        }
        if (partial_dir && partial_dir[0] == '/'
            && match_filter_list(&daemon_filter_rules, LOGCODE_LOG_ONLY, partial_dir + module_dir_len, 1) < 0)
            goto options_rejected;
    }
    exit_cleanup(do_recv(f_in, f_out, local_name));

// Reached only by the jumps above, as exit_cleanup ends the process. The client gets this general
// text, while the match itself is reported with the log-only code.
options_rejected:
    log_printf(LOGCODE_ERROR, "Your options have been rejected by the server.\n");
    exit_cleanup(EXIT_USAGE);
}

// A client of a daemon over TCP runs its transfer through this once the
// handshake is done.
[[maybe_unused]] static const bool client_run_callback_set = (client_run_callback = client_run, true);
