/*
 * Takes a connection whose module is already chosen and turns the process into that module's
 * server. serve_module works in a fixed order: environment, access check, connection slot and
 * login; then user, groups, filters and commands, while the system's files can still be reached;
 * then the chroot and the change of user; then the client's arguments and the transfer. Refusals
 * before the OK line go out as plain "@ERROR" text, option and command failures after it as logged
 * error messages. The group list, the client's name and the resolved module directory are kept at
 * file level for the helpers, hooks and path checks.
 */
#include "daemon/module_service.h"
#include "daemon/greeting.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/access.h"
#include "daemon/auth.h"
#include "daemon/callbacks.h"
#include "filelist/chmod.h"
#include "filelist/make_file.h"
#include "filelist/uidlist.h"
#include "filter/filter.h"
#include "filter/merge.h"
#include "protocol/direct_io.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/negotiate.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/params.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "transfer/item_output.h"

extern char** environ;

namespace {

const char MUNGE_DIR[] = "/vavoza-munged";

// Filled by collect_groups. Entry 0 becomes the process's gid and the whole list its supplementary
// groups.
gid_t module_gids[MODULE_GROUPS_MAX];
// The client as the per-item log lines name it (%a, %h).
const char* served_addr = "";
const char* served_host = "";

// The module's directory with every link resolved, empty when the root is
// the whole module.
char module_real_dir[PATH_MAX];
// Entries of module_gids in use; at zero serve_module leaves the process's groups as they are.
int module_gid_count = 0;

void set_env_str(const char* name, const char* value)
{
    // A null value is stored as an empty string, so the variable exists in either case.
    if (setenv(name, value ? value : "", 1) < 0)
        exit_out_of_memory("set_env_str");
}

void set_env_num(const char* name, long value)
{
    char text[32];
    snprintf(text, sizeof text, "%ld", value);
    set_env_str(name, text);
}

// Drops every ZELBO_ variable the daemon inherited (a password, a shell,
// stale module variables), so the module's commands see only the variables
// this connection sets.
void clear_inherited_env()
{
    // unsetenv moves the entries of environ, so a position in it is not carried on: each removal
    // starts the scan again from the front.
    for (;;) {
        char* found = nullptr;
        for (char** e = environ; e && *e; e++) {
            if (strncmp(*e, "ZELBO_", 6) == 0) {
                found = *e;
                break;
            }
        }
        if (!found)
            break;
        const char* eq = strchr(found, '=');
        size_t len = eq ? (size_t)(eq - found) : strlen(found);
        char name[256];
        if (len >= sizeof name)
            len = sizeof name - 1;
        memcpy(name, found, len);
        name[len] = '\0';
        if (unsetenv(name) < 0)
            break;
    }
    // The option parser's word order must not depend on the environment.
    unsetenv("POSIXLY_CORRECT");
    unsetenv("POSIX_ME_HARDER");
}

int refuse(int f_out, const char* sent)
{
    io_printf(f_out, "%s", sent);
    return -1;
}

// A user name or number.
bool name_to_uid(const char* name, uid_t* uid)
{
    char* end;
    errno = 0;
    unsigned long n = strtoul(name, &end, 10);
    // The whole word has to be a number: "1000" becomes uid 1000 without a database lookup, while
    // "1000x" stops at the x and is looked up as a name. An empty word also falls through to the
    // lookup.
    if (*name && !*end && !errno) {
        *uid = (uid_t)n;
        return true;
    }
    if (struct passwd* pw = getpwnam(name)) {
        *uid = pw->pw_uid;
        return true;
    }
    return false;
}

// Follows the same rule as name_to_uid, with the group database for names.
bool name_to_gid(const char* name, gid_t* gid)
{
    char* end;
    errno = 0;
    unsigned long n = strtoul(name, &end, 10);
    if (*name && !*end && !errno) {
        *gid = (gid_t)n;
        return true;
    }
    if (struct group* gr = getgrnam(name)) {
        *gid = gr->gr_gid;
        return true;
    }
    return false;
}

int add_daemon_group(int f_out, const char* name)
{
    gid_t gid;
    if (!name_to_gid(name, &gid)) {
        log_printf(LOGCODE_LOG_ONLY, "Invalid gid %s\n", name);
        io_printf(f_out, "@ERROR: invalid gid %s\n", name);
        return -1;
    }
    // A full list refuses the module instead of dropping the group, so the process never runs with
    // fewer groups than were configured here.
    if (module_gid_count == MODULE_GROUPS_MAX) {
        log_printf(LOGCODE_LOG_ONLY, "Too many groups specified via gid parameter.\n");
        return refuse(f_out, "@ERROR: too many groups\n");
    }
    module_gids[module_gid_count++] = gid;
    return 0;
}

// Every group of the user, its primary group first.
int add_all_user_groups(int f_out, uid_t uid)
{
    // Even a numeric uid needs a passwd entry here, because getgrouplist works from the user's
    // name.
    struct passwd* pw = getpwuid(uid);
    if (!pw) {
        log_printf(LOGCODE_LOG_ONLY, "getpwuid failed\n");
        return refuse(f_out, "@ERROR: getpwuid failed\n");
    }
    gid_t list[MODULE_GROUPS_MAX];
    int n = MODULE_GROUPS_MAX;
    // n goes in as the room in list and comes back as the number of groups found. More groups than
    // fit give -1, which refuses the module.
    if (getgrouplist(pw->pw_name, pw->pw_gid, list, &n) < 0) {
        log_syserr(LOGCODE_LOG_ONLY, errno, "getgrouplist failed");
        return refuse(f_out, "@ERROR: getgrouplist failed\n");
    }
    module_gid_count = 0;
    // serve_module hands entry 0 to setgid, so the primary group is placed first by hand and
    // skipped in the loop: primary 100 with the list 10, 100, 20 gives 100, 10, 20.
    module_gids[module_gid_count++] = pw->pw_gid;
    for (int j = 0; j < n; j++)
        if (list[j] != pw->pw_gid && module_gid_count < MODULE_GROUPS_MAX)
            module_gids[module_gid_count++] = list[j];
    return 0;
}

// With chdir_failed set, errno is read here, so the call must directly follow the one that failed.
// The client gets the same line in both cases, and the path appears only in the log.
int report_path_failure(int f_out, const char* path, bool chdir_failed)
{
    if (chdir_failed)
        log_syserr(LOGCODE_LOG_ONLY, errno, "chdir %s failed\n", path);
    else
        log_printf(LOGCODE_LOG_ONLY, "normalize_path(%s) failed\n", path);
    return refuse(f_out, "@ERROR: chdir failed\n");
}

// The command's part of the pre-transfer pipes: reads the request and the
// words into its environment, then runs the command with its output to the
// pipe.
[[noreturn]] void run_pre_exec_command(const char* cmd, int req_fd, int out_fd)
{
    set_fd_blocking(req_fd);
    set_fd_blocking(out_fd);
    char buf[MODULE_ARG_LINE_SIZE];
    // finish_pre_exec sends "(NONE)" when there is no request, so a missing or empty first word
    // stops here without running the command.
    if (read_nul_terminated_arg(req_fd, buf, sizeof buf) <= 0)
        _exit(1);
    set_env_str("ZELBO_REQUEST", buf);
    for (int j = 0;; j++) {
        int len = read_nul_terminated_arg(req_fd, buf, sizeof buf);
        if (len < 0)
            _exit(1);
        // An empty word has length 0 and is the end mark that finish_pre_exec writes after the
        // last argument.
        if (len == 0)
            break;
        char name[32];
        snprintf(name, sizeof name, "ZELBO_ARG%d", j);
        set_env_str(name, buf);
    }
    close(req_fd);
    close(STDIN_FILENO);
    if (out_fd != STDOUT_FILENO) {
        // The copy made by dup2 does not carry the pipe's close-on-exec flag, so the shell started
        // by system keeps it as its output.
        dup2(out_fd, STDOUT_FILENO);
        close(out_fd);
    }
    int status = system(cmd);
    // Only a normal end with 0 is passed on as 0; a command killed by a signal or a failed system
    // call becomes 1, and finish_pre_exec treats that as a refusal.
    _exit(status < 0 || !WIFEXITED(status) ? 1 : WEXITSTATUS(status));
}

// The waiter of the post-transfer command: it keeps the process id the
// client knows, waits for the transfer child and then runs the command.
[[noreturn]] void run_post_exec_waiter(const char* cmd, pid_t child, int f_in, int f_out)
{
    // This process outlives the transfer. With the connection still open here, the client would
    // see no end of stream until the post-transfer command had finished.
    close(f_in);
    if (f_out != f_in)
        close(f_out);
    set_env_num("ZELBO_PID", (long)child);
    int status = 0;
    pid_t got;
    do
        got = waitpid(child, &status, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        // The SIGCHLD handler may have reaped it first.
        if (wait_for_child(child, &status, 0) != child)
            status = -1;
    }
    // A child that exited with 23 gives a raw status of 5888 (23 * 256) and the code 23. One
    // killed by a signal, or one whose status could not be had, gives the code -1.
    int code = status == -1 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
    set_env_num("ZELBO_RAW_STATUS", (long)status);
    set_env_num("ZELBO_EXIT_STATUS", (long)code);
    if (system(cmd) < 0)
        _exit(-1);
    // The process ends with the transfer's code, not the command's; -1 reaches the parent as 255.
    _exit(code);
}

// Splits the "gid" value and fills the group list.
int collect_groups(int f_out, int i, uid_t uid, bool root)
{
    module_gid_count = 0;
    const char* gids = module_gid(i);
    // Without a "gid" setting root falls back to the default group, while any other user keeps its
    // present groups because the count stays 0.
    if (!*gids) {
        if (root)
            return add_daemon_group(f_out, default_module_group());
        return 0;
    }
    // strtok writes into its text, so it works on a copy and the stored setting stays whole.
    // Commas and spaces both separate: "*, staff" gives "*" and "staff".
    char* copy = strdup(gids);
    if (!copy)
        exit_out_of_memory("serve_module");
    int ret = 0;
    bool first = true;
    for (char* tok = strtok(copy, ", "); tok; tok = strtok(nullptr, ", ")) {
        // "*" stands for all groups only as the first word, because add_all_user_groups restarts
        // the list and would drop whatever had been added before it.
        if (first && strcmp(tok, "*") == 0)
            ret = add_all_user_groups(f_out, uid);
        else
            ret = add_daemon_group(f_out, tok);
        first = false;
        if (ret < 0)
            break;
    }
    free(copy);
    return ret;
}

void add_module_filters(int i)
{
    const int word_opts = RP_SLASH_ANCHORS | RP_DIR_MATCHES_CONTENTS;
    const int include_opts = RP_LEGACY_PREFIXES | word_opts;
    const int file_opts = RP_OPEN_FAILURE_FATAL | include_opts;
    // The settings enter the one list in a fixed order: "filter", the include file, "include", the
    // exclude file, "exclude". The files are opened before serve_module changes root, so their
    // paths are those of the full file system.
    parse_filter_str(&daemon_filter_rules, module_filter(i), template_rule(FR_SPLIT_WORDS), word_opts);
    if (*module_include_from(i))
        parse_filter_file(&daemon_filter_rules, module_include_from(i), template_rule(FR_IS_INCLUDE), file_opts);
    parse_filter_str(&daemon_filter_rules, module_include(i), template_rule(FR_IS_INCLUDE | FR_SPLIT_WORDS),
        include_opts);
    if (*module_exclude_from(i))
        parse_filter_file(&daemon_filter_rules, module_exclude_from(i), template_rule(0), file_opts);
    parse_filter_str(&daemon_filter_rules, module_exclude(i), template_rule(FR_SPLIT_WORDS), include_opts);
}

// Sends the failure text as error lines, each line as it is and an
// unterminated rest with a newline.
void send_error_lines(const char* text)
{
    // The text "a\nb" goes out as "a\n" through rwrite and "b\n" through log_printf; an empty text
    // sends nothing.
    while (*text) {
        const char* nl = strchr(text, '\n');
        if (!nl) {
            log_printf(LOGCODE_ERROR, "%s\n", text);
            break;
        }
        rwrite(LOGCODE_ERROR, text, (int)(nl + 1 - text), 0);
        text = nl + 1;
    }
}

} // namespace

bool path_stays_in_module(const char* path)
{
    // serve_module leaves the directory empty when the new root is itself the module, and then
    // there is nothing to compare.
    if (!module_real_dir[0])
        return true;
    char probe[PATH_MAX], real[PATH_MAX];
    if (strlen(path) >= sizeof probe)
        return false;
    strcpy(probe, path);
    // The deepest part of the path that exists decides.
    while (!realpath(probe, real)) {
        if (strcmp(probe, ".") == 0 || strcmp(probe, "/") == 0)
            return false;
        // Each round drops the last component: "a/new/x" is tried as "a/new", then "a", then ".",
        // while "/x" shortens to "/". These two ends cannot be shortened further, so a failure on
        // them refuses the path.
        char* slash = strrchr(probe, '/');
        if (!slash)
            strcpy(probe, ".");
        else if (slash == probe)
            probe[1] = '\0';
        else
            *slash = '\0';
    }
    size_t len = strlen(module_real_dir);
    // A module at "/" contains every absolute path. The slash test below would wrongly reject
    // "/etc", whose byte after the prefix is "e".
    if (len == 1)
        return true;
    // The byte after the prefix must end the name or be a slash: for "/srv/pub" the path
    // "/srv/pub/a" passes and "/srv/public" does not.
    return strncmp(real, module_real_dir, len) == 0 && (real[len] == '\0' || real[len] == '/');
}

const char* default_module_group()
{
    // "nogroup" is returned without a check that it exists; add_daemon_group reports it as invalid
    // when it does not.
    return getgrnam("nobody") ? "nobody" : "nogroup";
}

void scan_log_format(const char* format, int* has_i, int* has_o_or_i)
{
    *has_i = *has_o_or_i = 0;
    for (const char* p = strchr(format, '%'); p; p = strchr(p + 1, '%')) {
        // Flags and a width may stand between the percent sign and the letter, so "%-10i" is found
        // as an i.
        const char* q = p + 1;
        while (*q == '-' || *q == '\'' || (*q >= '0' && *q <= '9'))
            q++;
        if (*q == 'i')
            *has_i = 1;
        if (*q == 'i' || *q == 'o')
            *has_o_or_i = 1;
        // In "%%i" the second percent sign belongs to the first. Moving p onto it makes the search
        // go on behind the pair, so the i counts as plain text.
        if (*q == '%')
            p = q;
    }
}

int claim_connection_slot(const char* fname, int count)
{
    if (count <= 0)
        return 1;
    int fd = open(fname, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    for (int i = 0; i < count; i++) {
        // Slot i is the bytes 4i to 4i+3 of the file, so slot 2 is 8 to 11. The first range that
        // can be locked is taken, and no counter has to be kept in the file.
        if (lock_file_range(fd, (int64_t)i * 4, 4))
            return 1; // the descriptor stays open: it holds the slot
    }
    close(fd);
    // The caller tells the two refusals apart by errno: 0 means that every slot is taken, anything
    // else that the file could not be opened.
    errno = 0;
    return 0;
}

// Reads a byte at a time so that nothing behind the NUL is taken from the pipe. Returns the
// length, 0 for an empty word, or -1 when the stream ends or fails before the NUL, even if some
// bytes had arrived.
int read_nul_terminated_arg(int fd, char* buf, size_t size)
{
    size_t len = 0;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        if (c == '\0')
            break;
        // Bytes beyond the buffer are read and dropped, so the next word still starts in the right
        // place: with size 4, "abcdef" comes back as "abc" and 3.
        if (len + 1 < size)
            buf[len++] = c;
    }
    buf[len] = '\0';
    return (int)len;
}

static void write_word(int fd, const char* word)
{
    // The count includes the NUL that read_nul_terminated_arg waits for. A pipe may take only part
    // of a word, so the loop goes on from where the last write stopped.
    size_t len = strlen(word) + 1;
    while (len > 0) {
        ssize_t n = write(fd, word, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the command stopped reading: its status tells
        word += n;
        len -= (size_t)n;
    }
}

// Finishes the exchange that serve_module set up. Returns null when the command exited with 0,
// whose output is then dropped, and otherwise an allocated message. run_pre_exec_command collects
// all its words before the command starts, so writing everything first and reading afterwards
// cannot make the two wait for each other.
char* finish_pre_exec(pid_t pid, int write_fd, int read_fd, const char* request, char** early_argv, char** argv)
{
    write_word(write_fd, request ? request : "(NONE)");
    if (early_argv) {
        for (char** a = early_argv; *a; a++)
            write_word(write_fd, *a);
        // The second list begins with a program word of its own, which is skipped so that the
        // command sees one continuous list.
        if (*argv)
            argv++;
    }
    for (char** a = argv; *a; a++)
        write_word(write_fd, *a);
    write_word(write_fd, "");
    close(write_fd);

    static char out[PRE_EXEC_OUTPUT_SIZE];
    size_t len = 0;
    for (;;) {
        char chunk[1024];
        ssize_t n = read(read_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Read to the end so a chatty command never fails on a closed pipe;
        // only the first part is kept.
        size_t keep = (size_t)n;
        // One byte stays reserved for the final NUL. Once out is full, keep is 0 and the loop only
        // drains the pipe.
        if (keep > sizeof out - 1 - len)
            keep = sizeof out - 1 - len;
        memcpy(out + len, chunk, keep);
        len += keep;
        if (keep >= 2 && out[len - 2] == '\r' && out[len - 1] == '\n') {
            out[len - 2] = '\n';
            len--;
        }
    }
    out[len] = '\0';
    close(read_fd);

    int status = 0;
    pid_t got = wait_for_child(pid, &status, 0);
    if (got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return nullptr;
    if (got != pid)
        status = -1;
    char* msg = nullptr;
    int err = errno;
    // The number is the raw wait status, so an exit with 1 reads as 256. A failed wait gives -1,
    // and only then is the text of errno added.
    if (asprintf(&msg, "pre-xfer exec returned failure (%d)%s%s%s\n%s", status, status < 0 ? ": " : "",
            status < 0 ? strerror(err) : "", len ? ":" : "", out)
        < 0)
        return strdup("out_of_memory in finish_pre_exec\n");
    return msg;
}

int serve_module(int f_in, int f_out, int i, const char* addr, const char* host)
{
    const char* name = module_name(i);
    bool use_chroot = module_use_chroot(i) != 0;

    clear_inherited_env();
    set_env_str("ZELBO_MODULE_NAME", name);
    // The pointers are compared, not the texts: the lookup is made here when it was off globally
    // but this module asks for it.
    if (host == undetermined_hostname && module_reverse_lookup(i))
        host = client_hostname(f_in);
    set_env_str("ZELBO_HOST_NAME", host);
    set_env_str("ZELBO_HOST_ADDR", addr);

    if (!check_host_access(addr, &host, i)) {
        log_printf(LOGCODE_LOG_ONLY, "zelbo denied on module %s from %s (%s)\n", name, host, addr);
        // A module kept out of the listing answers just as an unknown name does in
        // handle_daemon_connection, so the refusal does not reveal that it exists.
        if (module_list(i))
            io_printf(f_out, "@ERROR: access denied to %s from %s (%s)\n", name, host, addr);
        else
            io_printf(f_out, "@ERROR: Unknown module '%s'\n", name);
        return -1;
    }
    if (am_server)
        log_printf(LOGCODE_LOG_ONLY, "zelbo allowed access on module %s from %s (%s)\n", name, host, addr);

    if (!claim_connection_slot(module_lock_file(i), module_max_connections(i))) {
        if (errno) {
            log_syserr(LOGCODE_LOG_ONLY, errno, "failed to open lock file %s", module_lock_file(i));
            return refuse(f_out, "@ERROR: failed to open lock file\n");
        }
        log_printf(LOGCODE_LOG_ONLY, "max connections (%d) reached\n", module_max_connections(i));
        io_printf(f_out, "@ERROR: max connections (%d) reached -- try again later\n", module_max_connections(i));
        return -1;
    }

    read_only = module_read_only(i);
    char* user = auth_server(f_in, f_out, i, host, addr, "@VAVOZA: AUTHREQD ");
    // Null is the failure. An empty name passes, and the request line logged later then leaves the
    // user out.
    if (!user) {
        io_printf(f_out, "@ERROR: auth failed on module %s\n", name);
        return -1;
    }
    auth_user = user;
    set_env_str("ZELBO_USER_NAME", auth_user);
    module_id = i;
    // The pointers are kept, not the texts, so addr and host must stay valid as long as the hooks
    // can be called. The lambdas capture nothing and therefore read them from file level.
    served_addr = addr;
    served_host = host;
    client_address_hook = [] { return served_addr; };
    client_hostname_hook = [] { return served_host; };

    // A format that is already set wins over the module's "log format".
    if (module_transfer_logging(i) && !log_file_format) {
        log_file_format = strdup(module_log_format(i));
        if (!log_file_format)
            exit_out_of_memory("serve_module");
    }
    if (log_file_format)
        scan_log_format(log_file_format, &log_file_format_has_i, &log_file_format_has_o_or_i);

    // Users and groups are looked up here, before any chroot hides the
    // system's databases.
    am_root = geteuid() == 0;
    // Root never stays root by omission: without a "uid" setting it becomes "nobody". For another
    // user null means that no change of user is tried.
    const char* uid_name = *module_uid(i) ? module_uid(i) : am_root ? "nobody" : nullptr;
    uid_t uid = geteuid();
    if (uid_name && !name_to_uid(uid_name, &uid)) {
        log_printf(LOGCODE_LOG_ONLY, "Invalid uid %s\n", uid_name);
        io_printf(f_out, "@ERROR: invalid uid %s\n", uid_name);
        return -1;
    }
    if (collect_groups(f_out, i, uid, am_root) < 0)
        return -1;

    const char* path = module_path(i);
    if (!*path) {
        log_printf(LOGCODE_LOG_ONLY, "No path specified for module %s\n", name);
        return refuse(f_out, "@ERROR: no path setting.\n");
    }
    char* chroot_dir = nullptr;
    char* path_copy = strdup(path);
    if (!path_copy)
        exit_out_of_memory("serve_module");
    // "/./" in the path marks where the chroot ends and the inner directory begins. Without chroot
    // the mark has no special meaning.
    const char* inner = use_chroot ? strstr(path_copy, "/./") : nullptr;
    if (!use_chroot) {
        module_dir = normalize_path(path_copy, 1, &module_dir_len);
        if (!module_dir)
            return report_path_failure(f_out, path, false);
        module_full_path = module_dir;
    } else if (!inner) {
        chroot_dir = normalize_path(path_copy, 1, nullptr);
        if (!chroot_dir)
            return report_path_failure(f_out, path, false);
        module_full_path = chroot_dir;
        module_dir = strdup("/");
        module_dir_len = 1;
    } else {
        // For "/srv/./pub" the mark is at offset 4: the first 4 bytes give the chroot "/srv", and
        // inner + 2 skips "/." to leave "/pub" as the directory inside it.
        size_t outer_len = (size_t)(inner - path_copy);
        char* outer = strndup(path_copy, outer_len);
        char* in = strdup(inner + 2);
        if (!outer || !in)
            exit_out_of_memory("serve_module");
        chroot_dir = normalize_path(outer, 1, nullptr);
        if (!chroot_dir)
            return report_path_failure(f_out, path, false);
        module_dir = normalize_path(in, 1, &module_dir_len);
        if (!module_dir)
            return report_path_failure(f_out, inner, false);
        char* whole = strdup(path);
        module_full_path = whole ? normalize_path(whole, 1, nullptr) : nullptr;
        if (!module_full_path)
            module_full_path = (char*)path;
    }
    set_env_str("ZELBO_MODULE_PATH", module_full_path);
    // From here on a length of 0 stands for "the root is the whole module"; the path and symlink
    // decisions below test for that.
    if (module_dir_len == 1) {
        module_dir_len = 0;
        set_filter_base_dir("/", 1);
    } else {
        set_filter_base_dir(module_dir, module_dir_len);
    }

    add_module_filters(i);
    // A log file named on the daemon's command line overrides every
    // module's "log file" setting.
    if (!log_file_named_by_option())
        init_logging(1);

    const char* post_cmd = module_post_xfer_exec(i);
    if (*post_cmd) {
        pid_t pid = fork();
        if (pid < 0) {
            log_syserr(LOGCODE_LOG_ONLY, errno, "fork failed");
            return refuse(f_out, "@ERROR: fork failed\n");
        }
        // The parent becomes the waiter and does not return; the child goes on as the transfer.
        // The fork comes before the chroot and the change of user, so the post-transfer command
        // runs with the daemon's own view and rights.
        if (pid > 0)
            run_post_exec_waiter(post_cmd, pid, f_in, f_out);
    }

    const char* pre_cmd = module_pre_xfer_exec(i);
    pid_t pre_pid = -1;
    int pre_write = -1, pre_read = -1;
    if (*pre_cmd) {
        set_env_num("ZELBO_PID", (long)getpid());
        int req[2], out[2];
        // The command is forked here, before the chroot, but it waits on the pipe: request and
        // arguments are known only after the client has sent them.
        if (pipe2(req, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || (pre_pid = fork()) < 0) {
            log_syserr(LOGCODE_LOG_ONLY, errno, "pre-xfer exec preparation failed");
            return refuse(f_out, "@ERROR: pre-xfer exec preparation failed\n");
        }
        if (pre_pid == 0) {
            close(req[1]);
            close(out[0]);
            run_pre_exec_command(pre_cmd, req[0], out[1]);
        }
        // The command's ends must be closed here. With out[1] still open in this process, the read
        // loop of finish_pre_exec would never reach the end of the output.
        close(req[0]);
        close(out[1]);
        pre_write = req[1];
        pre_read = out[0];
        set_fd_blocking(pre_write);
        set_fd_blocking(pre_read);
    }

    const char* enter = module_dir;
    if (use_chroot) {
        // chroot does not move the working directory, so without the chdir the process would still
        // stand outside its new root.
        if (chroot(chroot_dir) < 0 || chdir("/") < 0) {
            log_syserr(LOGCODE_LOG_ONLY, errno, "chroot %s failed", chroot_dir);
            return refuse(f_out, "@ERROR: chroot failed\n");
        }
        reset_current_dir();
    }
    if (!change_dir(enter, 0))
        return report_path_failure(f_out, enter, true);
    if (module_dir_len || !use_chroot) {
        sanitize_paths = 1;
        // getcwd gives the directory with its links resolved, which is the form
        // path_stays_in_module compares with. After a chroot it is counted from the new root.
        if (!getcwd(module_real_dir, sizeof module_real_dir))
            return report_path_failure(f_out, enter, true);
    }

    int munge = module_munge_symlinks(i);
    // A negative setting means "decide here": links are munged unless a chroot is itself the whole
    // module.
    munge_links = munge >= 0 ? munge : (!use_chroot || module_dir_len);
    if (munge_links) {
        struct stat st;
        // Looked up after the chroot, so with one in use this is the directory inside the new
        // root.
        if (stat(MUNGE_DIR, &st) == 0 && S_ISDIR(st.st_mode)) {
            log_printf(LOGCODE_LOG_ONLY, "Symlink munging is unsafe when a %s directory exists.\n", MUNGE_DIR);
            io_printf(f_out, "@ERROR: daemon security issue -- contact admin\n");
            exit_cleanup(EXIT_UNSUPPORTED);
        }
    }

    // Groups come before the user: once setuid has given up root, the process could no longer
    // change them.
    if (module_gid_count) {
        if (setgid(module_gids[0]) < 0) {
            log_syserr(LOGCODE_LOG_ONLY, errno, "setgid %ld failed", (long)module_gids[0]);
            return refuse(f_out, "@ERROR: setgid failed\n");
        }
        if (setgroups((size_t)module_gid_count, module_gids) < 0) {
            log_syserr(LOGCODE_LOG_ONLY, errno, "setgroups failed");
            return refuse(f_out, "@ERROR: setgroups failed\n");
        }
    }
    if (uid_name) {
        if (setuid(uid) < 0 || seteuid(uid) < 0) {
            log_syserr(LOGCODE_LOG_ONLY, errno, "setuid %ld failed", (long)uid);
            return refuse(f_out, "@ERROR: setuid failed\n");
        }
        // Recomputed because a "uid" setting may have taken root away, or may name root itself.
        am_root = geteuid() == 0;
    }
    // The transfer's own idea of who it is (which groups it may give files).
    my_uid = geteuid();
    my_gid = getegid();

    if (*module_temp_dir(i)) {
        temp_dir = strdup(module_temp_dir(i));
        if (strlen(temp_dir) > 4085) {
            log_printf(LOGCODE_LOG_ONLY, "the 'temp dir' value for %s is WAY too long -- ignoring.\n", name);
            temp_dir = nullptr;
        }
    }

    // The client holds its arguments back until this line. After it the client no longer looks for
    // "@ERROR" lines, so every check that answers with one has to come earlier.
    io_printf(f_out, "@VAVOZA: OK\n");

    // The client's words are parsed as a server's own: from here on the
    // parser reads no alias file and no setting from the environment.
    am_server = 1;
    static char line[MODULE_ARG_LINE_SIZE];
    char** argv = nullptr;
    int argc = 0;
    char* request = nullptr;
    read_args(f_in, name, line, sizeof line, args_nul_separated, &argv, &argc, &request);
    char** orig_argv = argv;
    char** early_argv = nullptr;
    // The client's options may change munge_links; the module's decision is put back once parsing
    // is done.
    int saved_munge = munge_links;
    if (clear_output_levels_callback)
        clear_output_levels_callback();
    const char** pargv = (const char**)argv;
    int ok = parse_arguments_callback(&argc, &pargv);
    // With protected arguments the first list holds only part of the words. The second is always
    // read as NUL-ended words, whatever the protocol, and the first is kept for the pre-transfer
    // command.
    if (ok && protect_args > 0) {
        protect_args = 2;
        early_argv = orig_argv;
        read_args(f_in, name, line, sizeof line, 1, &argv, &argc, &request);
        orig_argv = argv;
        pargv = (const char**)argv;
        ok = parse_arguments_callback(&argc, &pargv);
    }
    argv = (char**)pargv;
    munge_links = saved_munge;

    char* pre_fail = nullptr;
    // Runs even when the options did not parse, because the command is still waiting for its words
    // and has to be collected.
    if (pre_pid > 0)
        pre_fail = finish_pre_exec(pre_pid, pre_write, pre_read, request, early_argv, orig_argv);

    am_server = 1;
    quiet = 0;
    if (module_ignore_errors(i))
        ignore_errors = 1;
    if (write_batch < 0)
        dry_run = 1;
    // A negative am_root survives only through the module's own setting; one that came from the
    // client's options becomes 2.
    if (module_fake_super(i))
        am_root = -1;
    else if (am_root < 0)
        am_root = 2;
    // Descriptor 0 means the list comes on standard input, which for a daemon is the connection.
    if (files_from && files_from_fd == 0)
        files_from_fd = f_in;

    if (request) {
        if (*auth_user)
            log_printf(LOGCODE_LOG_ONLY, "zelbo %s %s from %s@%s (%s)\n", am_sender ? "on" : "to", request,
                auth_user, host, addr);
        else
            log_printf(LOGCODE_LOG_ONLY, "zelbo %s %s from %s (%s)\n", am_sender ? "on" : "to", request, host,
                addr);
    }
    if (limit_verbosity_words_callback)
        limit_verbosity_words_callback(module_max_verbosity(i));

    if (protocol_version < 23) {
        // Mirrors the end of start_inband_exchange, where am_sender has the opposite value. The
        // two conditions must agree, or one side would read plain bytes as framed ones.
        if (protocol_version == 22 || am_sender)
            io_start_multiplex_out(f_out);
    } else if (!ok || pre_fail) {
        // The transfer code is not reached after a failure, so the version exchange is completed
        // here and multiplexing switched on; only then can the client read the error messages.
        negotiate_protocol(f_out, f_in);
        bool files_from_arg = files_from != nullptr;
        for (char** a = orig_argv; a && *a && !files_from_arg; a++)
            files_from_arg = strncmp(*a, "--files-from", 12) == 0;
        // The single NUL goes out before multiplexing starts, so it travels as a plain byte.
        if (!am_sender && files_from_arg)
            safe_write(f_out, "", 1);
        io_start_multiplex_out(f_out);
    }
    if (!ok || pre_fail) {
        if (pre_fail)
            send_error_lines(pre_fail);
        else
            report_option_error_callback();
        sleep_ms(400);
        exit_cleanup(EXIT_UNSUPPORTED);
    }

    if (!numeric_ids) {
        int module_numeric = module_numeric_ids(i);
        // An unset value (negative) counts as yes under chroot, where the system's name databases
        // may be out of reach, and as no without one. A client that already asked for numeric ids
        // is left alone.
        if (use_chroot ? module_numeric != 0 : module_numeric > 0)
            numeric_ids = -1;
    }
    int timeout = module_timeout(i);
    // The module's limit can only shorten the client's: with 300 here, a client's 600 or 0 becomes
    // 300 and its 60 stays.
    if (timeout && (!io_timeout || io_timeout > timeout))
        apply_io_timeout(timeout);

    const char* chmod_text = am_sender ? module_outgoing_chmod(i) : module_incoming_chmod(i);
    // A value that does not parse is logged and the transfer goes on.
    if (*chmod_text && !parse_chmod_spec(chmod_text, &chmod_rules))
        log_printf(LOGCODE_LOG_ONLY, "Invalid \"%sing chmod\" directive: %s\n", am_sender ? "outgo" : "incom",
            chmod_text);

    run_server_side_callback(f_in, f_out, argc, argv);
    return -1;
}
