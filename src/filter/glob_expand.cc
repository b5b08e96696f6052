/*
 * Expands one path argument element by element and appends the resulting names to the caller's
 * argument vector. The work recurses between two functions: one cuts off the next element and
 * finds its candidates, the other adds a candidate to the path and goes on with the rest. The path
 * being built and the borrowed vector sit in one static state, so one expansion must end before
 * the next begins. The byte and visit totals are not reset between arguments, so they bound the
 * whole process. A static initializer at the end installs the callback.
 */
#include "filter/glob_expand.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

#include "filter/filter.h"
#include "filter/wildcard.h"
#include "protocol/callbacks.h"
#include "runtime/exit.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"

namespace {

// The state of one argument's expansion; the buffers live between calls.
struct glob_state {
    // Positions in this buffer are passed as offsets, not pointers, because ensure_room may move
    // it in the middle of the recursion.
    char* arg_buf = nullptr; // the path being built, as the file system names it
    size_t absize = 0;
    char* filter_buf = nullptr; // the same path without leading "./" pairs
    size_t fbsize = 0;
    bool filter_active = false; // filter_buf is in use for this argument
    // Borrowed from the caller for one glob_expand call and written back at its end, since
    // append_name may move the vector.
    char** argv = nullptr;
    int argc = 0;
    int maxargs = 0;
    bool matched = false;
};

glob_state glob;
size_t glob_bytes = 0; // every name this process's expansions produced
long glob_visits = 0; // every entry and element they looked at

// Counts entries that do not match as well, so a pattern with a huge walk and few results still
// reaches the bound.
void count_visit()
{
    if (++glob_visits <= MAX_GLOB_VISITS)
        return;
    log_printf(LOGCODE_ERROR, "wildcard expansion looks at too many names (more than %s)\n",
        format_big_int((int64_t)MAX_GLOB_VISITS, 1, nullptr));
    exit_cleanup(EXIT_PROTOCOL_STREAM);
}

void ensure_room(char** buf, size_t* size, size_t need, const char* tag)
{
    if (need <= *size)
        return;
    // Doubling keeps repeated growth cheap, and a larger need wins: size 4096 with need 4100 gives
    // 8192, size 0 with need 4096 gives 4096.
    size_t grown = *size * 2 > need ? *size * 2 : need;
    char* n = (char*)realloc(*buf, grown);
    if (!n)
        exit_out_of_memory(tag);
    *buf = n;
    *size = grown;
}

void append_name(char* name)
{
    // Callers add the new name to glob_bytes first, so the byte test includes it. The count also
    // includes arguments that were in the vector before.
    if (glob.argc >= MAX_GLOB_NAMES || glob_bytes > MAX_GLOB_BYTES) {
        log_printf(LOGCODE_ERROR, "wildcard expansion gives too many names (more than %d or %s bytes)\n",
            MAX_GLOB_NAMES, format_big_int((int64_t)MAX_GLOB_BYTES, 1, nullptr));
        exit_cleanup(EXIT_PROTOCOL_STREAM);
    }
    // One slot stays free for the closing null: with argc 99 and maxargs 100 the vector grows to
    // 200.
    if (glob.argc + 1 >= glob.maxargs) {
        int grown = glob.maxargs * 2 > glob.argc + 2 ? glob.maxargs * 2 : glob.argc + 2;
        char** n = (char**)realloc(glob.argv, (size_t)grown * sizeof(char*));
        if (!n)
            exit_out_of_memory("glob_match");
        glob.argv = n;
        glob.maxargs = grown;
    }
    glob.argv[glob.argc++] = name;
    glob.argv[glob.argc] = nullptr;
}

// A copy with room for at least "." and its NUL.
char* copy_name(const char* s, const char* tag)
{
    size_t len = strlen(s);
    char* copy = (char*)malloc(len + 2 > 2 ? len + 2 : 2);
    if (!copy)
        exit_out_of_memory(tag);
    memcpy(copy, s, len + 1);
    return copy;
}

void glob_expand_segment(char* pattern, size_t abpos, long fbpos);

// Both offsets are passed by value, so nothing is undone on return: the next entry of the same
// directory simply overwrites this one. A negative fbpos means the filter sees the same path as
// the file system.
void glob_match(const char* name, size_t len, bool from_wildcard, char* rest, size_t abpos, long fbpos)
{
    // The two extra bytes hold the "/" and the NUL that are written when more elements follow.
    ensure_room(&glob.arg_buf, &glob.absize, abpos + len + 2, "glob_match");
    memcpy(glob.arg_buf + abpos, name, len);
    abpos += len;
    glob.arg_buf[abpos] = '\0';
    if (fbpos >= 0) {
        ensure_room(&glob.filter_buf, &glob.fbsize, (size_t)fbpos + len + 2, "glob_match");
        memcpy(glob.filter_buf + fbpos, name, len);
        fbpos += (long)len;
        glob.filter_buf[fbpos] = '\0';
    }

    // A literal last element skips these checks, so a missing name is still passed on. The empty
    // element before a leading "/" skips them too.
    if (from_wildcard || (rest && len)) {
        struct stat st;
        if (path_stat(glob.arg_buf, &st) < 0)
            return;
        if (rest && !S_ISDIR(st.st_mode))
            return;
        // An excluded directory ends this branch here, so nothing below it is looked at.
        if (daemon_filter_rules.head) {
            const char* seen = fbpos >= 0 ? glob.filter_buf : glob.arg_buf;
            if (match_filter_list(&daemon_filter_rules, LOGCODE_LOG_ONLY, seen, S_ISDIR(st.st_mode)) < 0)
                return;
        }
    }

    if (rest) {
        glob.arg_buf[abpos++] = '/';
        glob.arg_buf[abpos] = '\0';
        if (fbpos >= 0) {
            glob.filter_buf[fbpos++] = '/';
            glob.filter_buf[fbpos] = '\0';
        }
        glob_expand_segment(rest, abpos, fbpos);
        return;
    }
    glob_bytes += abpos + 1;
    append_name(copy_name(glob.arg_buf, "glob_match"));
    glob.matched = true;
}

void glob_expand_segment(char* pattern, size_t abpos, long fbpos)
{
    // "./" stays in the real path but is left out of the filter's path. For "a/./b*" and an entry
    // "bc", arg_buf becomes "a/./bc" and filter_buf "a/bc".
    while (pattern[0] == '.' && pattern[1] == '/') {
        if (fbpos < 0) {
            ensure_room(&glob.filter_buf, &glob.fbsize, glob.absize, "glob_expand");
            memcpy(glob.filter_buf, glob.arg_buf, abpos + 1);
            glob.filter_active = true;
            fbpos = (long)abpos;
        }
        ensure_room(&glob.arg_buf, &glob.absize, abpos + 3, "glob_expand");
        glob.arg_buf[abpos++] = '.';
        glob.arg_buf[abpos++] = '/';
        glob.arg_buf[abpos] = '\0';
        pattern += 2;
        while (*pattern == '/')
            pattern++;
    }

    char* slash = strchr(pattern, '/');
    char* rest = nullptr;
    // The cut is undone at the end because the same text is walked again for the next entry
    // matched further up, and is appended whole when nothing matches.
    if (slash) {
        *slash = '\0';
        rest = slash + 1;
    }

    if (strpbrk(pattern, "*?[")) {
        glob.arg_buf[abpos] = '\0';
        // A directory that cannot be opened counts as one without matches. The stream stays open
        // during the recursion below, so each wildcard level holds one descriptor.
        DIR* d = opendir(abpos ? glob.arg_buf : ".");
        if (d) {
            while (struct dirent* di = readdir(d)) {
                const char* n = di->d_name;
                if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
                    continue;
                count_visit();
                if (wildcard_match(pattern, n))
                    glob_match(n, strlen(n), true, rest, abpos, fbpos);
            }
            closedir(d);
        }
    } else {
        count_visit();
        glob_match(pattern, strlen(pattern), false, rest, abpos, fbpos);
    }

    if (slash)
        *slash = '/';
}

int expand_glob_callback(const char* base, char* arg, char*** argv_p, int* argc_p, int* maxargs_p)
{
    return base ? glob_expand_module(base, arg, argv_p, argc_p, maxargs_p)
                : glob_expand(arg, argv_p, argc_p, maxargs_p);
}

} // namespace

int glob_expand(const char* arg, char*** argv_p, int* argc_p, int* maxargs_p)
{
    // Only the path buffers go; the vector belongs to the caller, and the totals keep counting.
    if (!arg) {
        free(glob.arg_buf);
        free(glob.filter_buf);
        glob.arg_buf = glob.filter_buf = nullptr;
        glob.absize = glob.fbsize = 0;
        glob.filter_active = false;
        return -1;
    }

    char* cleaned;
    if (sanitize_paths)
        cleaned = sanitize_path(nullptr, arg, "", 0, SANITIZE_KEEP_DOTS);
    else {
        cleaned = copy_name(arg, "glob_expand");
        clean_path(cleaned, CLEAN_KEEP_DOTS | CLEAN_KEEP_SLASH | CLEAN_RESOLVE_DOTDOT);
    }
    if (!cleaned)
        exit_out_of_memory("glob_expand");

    ensure_room(&glob.arg_buf, &glob.absize, MAXPATHLEN, "glob_expand");
    glob.arg_buf[0] = '\0';
    glob.filter_active = false;
    glob.argv = *argv_p;
    glob.argc = *argc_p;
    glob.maxargs = *maxargs_p;
    glob.matched = false;
    // Makes room for a batch of names at once; an empty vector starts with 100 slots.
    if (glob.argc + 100 > glob.maxargs) {
        int grown = glob.argc + 100;
        char** n = (char**)realloc(glob.argv, (size_t)grown * sizeof(char*));
        if (!n)
            exit_out_of_memory("glob_expand");
        glob.argv = n;
        glob.maxargs = grown;
    }

    // The segment walk cuts the pattern in place; it restores every cut.
    glob_expand_segment(cleaned, 0, -1);

    int ret = 1;
    if (!glob.matched) {
        // The vector takes over the cleaned string here; in the other branch it is freed, as the
        // vector holds copies of the built paths.
        glob_bytes += strlen(cleaned) + 1;
        append_name(cleaned);
        ret = 0;
    } else
        free(cleaned);
    *argv_p = glob.argv;
    *argc_p = glob.argc;
    *maxargs_p = glob.maxargs;
    return ret;
}

// The result is that of the last piece, not of all pieces together. With base "mod", the text "x
// mod/y" is expanded as "x" and then "y".
int glob_expand_module(const char* base, char* arg, char*** argv_p, int* argc_p, int* maxargs_p)
{
    if (!arg || !*arg)
        return 0;
    size_t base_len = strlen(base);
    if (strncmp(arg, base, base_len) == 0)
        arg += base_len;
    if (protect_args > 0)
        return glob_expand(arg, argv_p, argc_p, maxargs_p);

    // Pieces are cut in place, so the work is done on a copy and the caller's text keeps its
    // separators.
    char* copy = strdup(arg);
    if (!copy)
        exit_out_of_memory("glob_expand_module");
    std::string sep = " " + std::string(base) + "/";
    int ret = 0;
    char* piece = copy;
    for (;;) {
        char* next = strstr(piece, sep.c_str());
        if (next)
            *next = '\0';
        ret = glob_expand(piece, argv_p, argc_p, maxargs_p);
        if (!next)
            break;
        piece = next + sep.size();
    }
    free(copy);
    return ret;
}

void install_glob_expansion()
{
    glob_expand_callback = expand_glob_callback;
}

// The comma expression runs the installer during static initialization, so no start-up code has to
// call it.
[[maybe_unused]] const bool glob_callback_set = (install_glob_expansion(), true);
