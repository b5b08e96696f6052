/*
 * Puts the process-wide filter settings into a known state, turns rule lists into short strings
 * for comparison, and builds throwaway files and directories. Tests start from the reset because
 * parsing and formatting depend on global option, role and protocol state. The parse helper passes
 * its list through the describe helper and frees it before returning. Code that may end the
 * process runs in a fork: its output and exit status come back as a value, while its changes to
 * globals are lost.
 */
#include "filter_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filter/merge.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

namespace filter_test {

void fresh_filter_state()
{
    reset_filter_state();
    reset_option_settings();
    reset_role_flags();
    reset_module_state();
    reset_protocol_state();
    for (int16_t& level : debug_levels)
        level = 0;
    parsing_options = 0;
    // This has to follow reset_role_flags to hold; the "[sender]" prefix in the merge tests'
    // expected log lines depends on it.
    am_sender = 1;
}

std::string describe(const filter_list* list)
{
    std::string s;
    for (const filter_rule* r = list->head; r; r = r->next) {
        if (!s.empty())
            s += "|";
        const char* prefix = format_rule_prefix(r, r->pattern, 0, nullptr);
        s += prefix ? prefix : "(none)";
        s += r->pattern;
        // Parsing keeps the trailing slash as a flag and not in the pattern, so "- foo/" gets its
        // slash back here.
        if (r->rule_flags & FR_DIRS_ONLY)
            s += "/";
    }
    return s;
}

std::string parse_and_describe(const char* text, uint32_t tmpl, int options)
{
    filter_list list = { nullptr, nullptr, nullptr, " [test]" };
    parse_filter_str(&list, text, template_rule(tmpl), options);
    std::string s = describe(&list);
    clear_rule_list(&list);
    return s;
}

namespace {
    std::string slurp(int fd)
    {
        std::string s;
        lseek(fd, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            s.append(buf, (size_t)n);
        close(fd);
        return s;
    }
} // namespace

child_result run_in_child(const std::function<void()>& fn)
{
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    // Text still buffered at the fork would be copied into the child and written a second time by
    // the child's own flush.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        fn();
        fflush(stdout);
        fflush(stderr);
        _exit(200);
    }
    int status = 0;
    // The output is read after the child has ended. Temporary files can hold all of it, whereas a
    // full pipe would block the child while the parent waits here.
    waitpid(pid, &status, 0);
    child_result r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    // slurp closes the descriptor it is given, so it gets a duplicate and the original stays with
    // fclose.
    r.out = slurp(dup(fileno(out)));
    r.err = slurp(dup(fileno(err)));
    fclose(out);
    fclose(err);
    return r;
}

std::string make_temp_dir()
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelbo-filter-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    if (!made)
        abort();
    return made;
}

void write_file(const std::string& path, const std::string& content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != (ssize_t)content.size())
        abort();
    close(fd);
}

void make_dir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) != 0)
        abort();
}

} // namespace filter_test
