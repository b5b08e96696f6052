#include "cli/batch_script.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <popt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/host_args.h"
#include "cli/options.h"
#include "filter/filter.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"

namespace {

constexpr const char* SHELL_SPECIAL = " \"'&;|[]()$#!*?^\\";

bool starts_with(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

int write_text(int fd, const std::string& text)
{
    return write_fully(fd, text.data(), text.size()) == ssize_t(text.size()) ? 0 : -1;
}

// Short option letters that take a value: in a cluster, what follows one of
// them is its value, not more letters.
bool takes_value(char letter)
{
    for (const poptOption* o = long_options; o->longName || o->shortName || o->argInfo || o->arg; o++) {
        if (o->shortName != letter)
            continue;
        unsigned kind = o->argInfo & POPT_ARG_MASK;
        return kind != POPT_ARG_NONE && kind != POPT_ARG_VAL;
    }
    return false;
}

// A short-option cluster without its "0" letters (the rules travel as lines
// in the script, so names are not NUL-separated on replay); empty when
// nothing but "-" is left.
std::string without_from0_letter(const char* arg)
{
    std::string out = "-";
    const char* p = arg + 1;
    for (; *p; p++) {
        if (*p != '0')
            out += *p;
        if (takes_value(*p)) {
            out += p + 1;
            break;
        }
    }
    return out == "-" ? std::string() : out;
}

bool is_filter_option(const char* arg)
{
    return starts_with(arg, "--files-from") || starts_with(arg, "--filter") || starts_with(arg, "--include")
        || starts_with(arg, "--exclude");
}

// The path part of the destination word (the word itself when it names no
// host).
std::string destination_path(const char* word)
{
    char* copy = strdup(word);
    if (!copy)
        exit_out_of_memory("destination_path");
    char* host = nullptr;
    char* path = find_host_spec(copy, &host, nullptr);
    std::string result = path ? path : word;
    free(host);
    free(copy);
    return result;
}

// The command line of the script: the program, where the rules come from,
// the options as given (the batch option turned into --read-batch, the rule
// options left out), and the destination.
std::string script_command(int argc, char** argv, int file_arg_cnt, bool have_rules)
{
    std::string out;
    append_shell_quoted_arg(out, argv[0]);
    if (have_rules)
        out += protocol_version >= 29 ? " --filter=._-" : " --exclude-from=-";
    const int opt_end = argc - file_arg_cnt;
    for (int i = 1; i < opt_end; i++) {
        const char* arg = argv[i];
        if (is_filter_option(arg)) {
            if (!strchr(arg, '=') && i + 1 < opt_end)
                i++;
            continue;
        }
        if (arg[0] == '-' && arg[1] == 'f') {
            if (!arg[2] && i + 1 < opt_end)
                i++;
            continue;
        }
        if (strcmp(arg, "--from0") == 0)
            continue;
        if (arg[0] == '-' && arg[1] != '-' && arg[1] && strchr(arg, '0')) {
            std::string kept = without_from0_letter(arg);
            if (!kept.empty()) {
                out += ' ';
                append_shell_quoted_arg(out, kept.c_str());
            }
            continue;
        }
        out += ' ';
        if (starts_with(arg, "--write-batch") || starts_with(arg, "--only-write-batch")) {
            out += "--read-batch";
            if (const char* eq = strchr(arg, '=')) {
                out += '=';
                append_shell_quoted_arg(out, eq + 1);
            }
            continue;
        }
        append_shell_quoted_arg(out, arg);
    }
    out += " ${1:-";
    append_shell_quoted_arg(out, destination_path(argv[argc - 1]).c_str());
    out += '}';
    return out;
}

} // namespace

void append_shell_quoted_arg(std::string& out, const char* arg)
{
    if (arg[0] == '-') {
        if (const char* eq = strchr(arg, '=')) {
            out.append(arg, size_t(eq + 1 - arg));
            arg = eq + 1;
        }
    }
    if (!strpbrk(arg, SHELL_SPECIAL)) {
        out += arg;
        return;
    }
    out += '\'';
    for (const char* p = arg; *p; p++) {
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    out += '\'';
}

int write_shell_quoted_arg(int fd, const char* arg)
{
    std::string text;
    append_shell_quoted_arg(text, arg);
    return write_text(fd, text);
}

bool append_filter_rules_heredoc(std::string& out)
{
    std::string doc = "<<'#E#'\n";
    for (const filter_rule* rule = filter_rules.head; rule; rule = rule->next) {
        if (strchr(rule->pattern, '\n'))
            return false;
        unsigned int plen = 0;
        const char* prefix = format_rule_prefix(rule, rule->pattern, 0, &plen);
        if (!prefix)
            prefix = "- ", plen = 2;
        doc.append(prefix, plen);
        doc += rule->pattern;
        if (rule->rule_flags & FR_DIRS_ONLY)
            doc += '/';
        // One rule a line also under --from0: the script's command line
        // leaves --from0 out, because a NUL byte does not survive a
        // here-document.
        doc += '\n';
    }
    doc += "#E#";
    out += doc;
    return true;
}

int write_filter_rules_heredoc(int fd)
{
    std::string text;
    if (!append_filter_rules_heredoc(text))
        return -1;
    return write_text(fd, text);
}

void write_batch_shell_script(int argc, char** argv, int file_arg_cnt)
{
    char filename[4096];
    if (join_strings(filename, sizeof filename, batch_name, ".sh", nullptr) >= sizeof filename) {
        log_printf(LOGCODE_ERROR, "Batch file %s.sh open error: name too long\n", batch_name);
        exit_cleanup(EXIT_FILE_SELECT);
    }

    // The whole script is built first, so that a rule it cannot carry leaves
    // no file behind, and a rule's line break can never end the here-document
    // early and turn the rest of the rule into commands.
    bool have_rules = filter_rules.head != nullptr;
    std::string text = script_command(argc, argv, file_arg_cnt, have_rules);
    if (have_rules) {
        text += ' ';
        if (!append_filter_rules_heredoc(text)) {
            log_printf(LOGCODE_ERROR, "a filter rule that holds a line break cannot be written to %s\n",
                full_fname(filename));
            exit_cleanup(EXIT_USAGE);
        }
    }
    text += '\n';

    // Never through a symbolic link, and owner-only whatever mode a file
    // already there had.
    int fd = guarded_open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
    if (fd < 0 || fchmod(fd, S_IRWXU) < 0) {
        log_syserr(LOGCODE_ERROR, errno, "Batch file %s open error", full_fname(filename));
        exit_cleanup(EXIT_FILE_SELECT);
    }
    int written = write_text(fd, text);
    int saved_errno = errno;
    if (close(fd) < 0 && written == 0) {
        written = -1;
        saved_errno = errno;
    }
    if (written < 0) {
        log_syserr(LOGCODE_ERROR, saved_errno, "Batch file %s write error", full_fname(filename));
        exit_cleanup(EXIT_FILE_IO);
    }
}
