/*
 * Supplies the common machinery of the unit tests: running code in a forked child while collecting
 * its output, handling small files, building file lists by hand and returning globals to known
 * values. The scratch_cwd_test fixture combines these: it resets the globals, then enters a new
 * directory, and on the way out resets again, goes back to the saved directory and removes the
 * tree.
 */
#include "unit_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/stats.h"
#include "daemon/access.h"
#include "daemon/config_params.h"
#include "filelist/flist.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "settings/module_state.h"
#include "settings/params.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

child_result run_in_child(const std::function<void()>& fn, int return_status)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        abort();
    // Text still buffered at the fork would be copied into the child and turn up in its captured
    // output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        fn();
        fflush(stdout);
        fflush(stderr);
        // Leaves without running exit handlers or static destructors inherited from the parent,
        // which is why the streams are flushed by hand first.
        _exit(return_status);
    }
    // While the parent holds a write end, the pipe never reports end of file and the loop below
    // would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    child_result r;
    r.pid = pid;
    // Both pipes are watched together. Reading one to its end first could deadlock once the child
    // fills the other and blocks.
    pollfd fds[2] = { { out_pipe[0], POLLIN, 0 }, { err_pipe[0], POLLIN, 0 } };
    std::string* sinks[2] = { &r.out, &r.err };
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            abort();
        }
        for (int i = 0; i < 2; i++) {
            // A finished pipe has fd -1, which poll ignores. Hangup counts as readable because end
            // of file can arrive without POLLIN.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit codes stop at 255, so adding 1000 keeps signals apart: a child killed by signal 6
    // reports 1006.
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return r;
}

std::string read_file(const std::string& path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(fd);
    return out;
}

void write_file(const std::string& path, const std::string& data, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    // A failed assertion returns only from this helper; the calling test carries on with the
    // failure recorded.
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

void remove_tree(const std::string& path)
{
    // FTW_DEPTH visits a directory after its contents, so it is empty by the time remove reaches
    // it. FTW_PHYS reports links themselves instead of following them.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void append_unsorted_entry(file_list* list, file_entry* e)
{
    flist_expand(list, 1);
    list->entries[list->used++] = e;
    // Set again on every append, so that sorted still matches entries if making room moved the
    // array.
    list->sorted = list->entries;
    list->low = 0;
    list->high = list->used - 1;
    flist_entries_total = list->used;
}

file_entry* append_test_entry(
    file_list* list, const char* dir_name, const char* name, mode_t mode, int64_t size)
{
    // The name length includes the NUL that strcpy writes below.
    file_entry* e = alloc_entry((extent_pool*)list->pool, extra_slot_count + 2, strlen(name) + 1, "test");
    strcpy(entry_base_name(e), name);
    e->dir_name = dir_name ? keep_run_text(dir_name, strlen(dir_name)) : nullptr;
    e->mode = (uint16_t)mode;
    e->size_low = (uint32_t)size;
    append_unsorted_entry(list, e);
    return e;
}

void reset_all_globals()
{
    reset_exit_state();
    reset_logging_state();
    reset_option_settings();
    reset_role_flags();
    reset_protocol_state();
    reset_module_state();
    reset_daemon_params();
    reset_config_loading();
    reset_client_identity();
    memset(info_levels, 0, sizeof info_levels);
    memset(debug_levels, 0, sizeof debug_levels);
    memset(&stats, 0, sizeof stats);
    reset_guarded_state();
    reset_current_dir();
    rename_counter = 1;
    mtime_set_step = 0;
}

void scratch_cwd_test::SetUp()
{
    reset_all_globals();
    char tmpl[] = "/tmp/zelbo-unit-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top = tmpl;
    // An open descriptor leads back to the old directory without depending on its path.
    saved_cwd = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(top.c_str()), 0);
}

void scratch_cwd_test::TearDown()
{
    reset_all_globals();
    // Still -1 if SetUp stopped before the directory was opened.
    if (saved_cwd >= 0) {
        EXPECT_EQ(fchdir(saved_cwd), 0);
        close(saved_cwd);
    }
    remove_tree(top);
}

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>

// Many cases fork children that end through exit(); a child inherits every
// allocation its parent made, so a leak check at each child's exit would blame
// the child for what earlier cases left. Leaks are checked once, in the parent,
// after the last case instead.
extern "C" const char* __lsan_default_options()
{
    return "leak_check_at_exit=0";
}

namespace {

struct leak_check_environment : ::testing::Environment {
    void TearDown() override { EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory leaked"; }
};

// Initialising this variable registers the check before main runs. GoogleTest owns the environment
// and deletes it.
const auto* leak_check_registered = ::testing::AddGlobalTestEnvironment(new leak_check_environment);

} // namespace
#endif
