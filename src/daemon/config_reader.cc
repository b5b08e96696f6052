/*
 * Reads configuration text one character at a time and passes names and values to two callbacks.
 * pm_process opens a file and runs parse, which looks at the first character of each item and
 * hands it to section or parameter. Directives also go through parameter, with
 * handle_config_directive as the callback, and that leads back into pm_process for each included
 * file. Nested reads share one line buffer, owned by the outermost call, so text must be copied
 * before another file is read. A result other than 1 from an included file ends the files around
 * it as well.
 */
#include "daemon/config_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "filter/wildcard.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/paths.h"

namespace {

// One open file; a file read through a directive gets its own.
struct config_stream {
    FILE* fp;
    // Borrowed from the caller of pm_process, which must keep it alive for the whole read.
    const char* name;
    int line; // line of the next character
    int item_line; // line the current item began on
    bool ended; // end of file or a NUL byte was met
};

// Null when no file is being read, which is how pm_process recognises the outermost call. It can
// move when it grows, so positions in it are kept as offsets.
char* config_line_buffer = nullptr;
size_t config_line_size = 0;
// A directive handler receives only a name and a value, so parse leaves its own callbacks here for
// the included file to use.
config_section_fn include_section_callback = nullptr;
config_param_fn include_parameter_callback = nullptr;
// The innermost open file. Each read puts the previous one back when it ends, so messages after an
// include name the outer file again.
config_stream* current_stream = nullptr;
int include_depth = 0;

int next_char(config_stream* st)
{
    // The end is remembered, so text after a NUL byte is never read, however often a caller asks
    // again.
    if (st->ended)
        return EOF;
    int c = getc(st->fp);
    if (c == EOF || c == '\0') {
        st->ended = true;
        return EOF;
    }
    if (c == '\n')
        st->line++;
    return c;
}

bool is_white(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_blank(int c)
{
    // Newline is left out because it ends an item; callers have to see it.
    return c != '\n' && is_white(c);
}

// Returns the first character that is not a blank. It has already been consumed, so the caller
// must handle it or lose it.
int skip_blanks(config_stream* st)
{
    int c;
    do
        c = next_char(st);
    while (is_blank(c));
    return c;
}

int skip_to_eol(config_stream* st)
{
    int c;
    do
        c = next_char(st);
    while (c != '\n' && c != EOF);
    return c;
}

// The position of a backslash followed only by white space up to len, or -1.
int find_continuation(const char* text, int len)
{
    int i = len - 1;
    while (i >= 0 && is_white((unsigned char)text[i]))
        i--;
    return i >= 0 && text[i] == '\\' ? i : -1;
}

void log_location(const config_stream* st)
{
    log_printf(LOGCODE_LOG_ONLY, "params: at line %d of config file \"%s\"\n", st->item_line, st->name);
}

// Room for one more character and a terminator at pos.
bool make_room(int pos, const char* prefix)
{
    // With 1024 bytes, position 1022 still fits and 1023 makes the buffer grow to 2048. One step
    // is enough because callers ask again before each character they add.
    if ((size_t)pos + 2 <= config_line_size)
        return true;
    size_t size = config_line_size + 1024;
    char* grown = (char*)realloc(config_line_buffer, size);
    if (!grown) {
        log_printf(LOGCODE_LOG_ONLY, "%s Memory re-allocation failure.", prefix);
        return false;
    }
    config_line_buffer = grown;
    config_line_size = size;
    return true;
}

// Drops blanks at the end of the text collected so far; returns the new end.
int trim_end(int pos)
{
    while (pos > 0 && is_white((unsigned char)config_line_buffer[pos - 1]))
        pos--;
    config_line_buffer[pos] = '\0';
    return pos;
}

// Reads a header whose '[' has been consumed. White space is only noted in pending_blank and
// written once another character follows, so "[ my  files ]" gives "my files" with nothing to
// trim. False makes parse fail the whole file.
bool section(config_stream* st, config_section_fn section_fn)
{
    static const char prefix[] = "params:Section() -";
    int pos = 0;
    bool pending_blank = false;
    int c = skip_blanks(st);
    for (;;) {
        if (c == EOF) {
            if (!make_room(pos, prefix))
                return false;
            config_line_buffer[pos] = '\0';
            log_printf(
                LOGCODE_LOG_ONLY, "%s Unexpected EOF in the config file: %s\n", prefix, config_line_buffer);
            log_location(st);
            return false;
        }
        if (c == ']') {
            if (!make_room(pos, prefix))
                return false;
            config_line_buffer[pos] = '\0';
            if (!pos) {
                log_printf(LOGCODE_LOG_ONLY, "%s Empty section name in config file.\n", prefix);
                log_location(st);
                return false;
            }
            if (!section_fn(config_line_buffer))
                return false;
            // Whatever follows the ']' on the line is ignored.
            skip_to_eol(st);
            return true;
        }
        if (c == '\n') {
            // A name may cross a line end only after a backslash; without one the header is
            // malformed and the file fails.
            int i = find_continuation(config_line_buffer, pos);
            if (i < 0) {
                if (!make_room(pos, prefix))
                    return false;
                trim_end(pos);
                log_printf(LOGCODE_LOG_ONLY, "%s Badly formed line in config file: %s\n", prefix,
                    config_line_buffer);
                log_location(st);
                return false;
            }
            // Only white space before the backslash counts as a gap: "my \" followed by "files"
            // gives "my files", while "my\" gives "myfiles". White space that opens the next line
            // sets the flag again.
            pending_blank = i > 0 && is_white((unsigned char)config_line_buffer[i - 1]);
            pos = trim_end(i);
        } else if (is_white(c)) {
            pending_blank = pos > 0;
        } else {
            if (pending_blank) {
                if (!make_room(pos, prefix))
                    return false;
                config_line_buffer[pos++] = ' ';
                pending_blank = false;
            }
            if (!make_room(pos, prefix))
                return false;
            config_line_buffer[pos++] = (char)c;
        }
        c = next_char(st);
    }
}

// 0 fails the file; otherwise the callback's result (1 for an ignored line).
int parameter(config_stream* st, config_param_fn param_fn, int c)
{
    static const char prefix[] = "params:Parameter() -";
    int pos = 0;
    bool pending_blank = false;
    bool name_done = false;
    while (!name_done) {
        // A last line that ends before any '=' is logged and ignored, since 1 lets the read finish
        // normally. The same cut inside a section header fails the file.
        if (c == EOF) {
            if (!make_room(pos, prefix))
                return 0;
            config_line_buffer[pos] = '\0';
            log_printf(LOGCODE_LOG_ONLY, "%s Unexpected end-of-file at: %s\n", prefix, config_line_buffer);
            log_location(st);
            return 1;
        }
        // A missing name fails the file, whereas a line without '=' is only skipped.
        if (c == '=') {
            if (!pos) {
                log_printf(LOGCODE_LOG_ONLY, "%s Invalid parameter name in config file.\n", prefix);
                log_location(st);
                return 0;
            }
            // This stops at a newline, so "name =" gives an empty value and does not run on into
            // the next line.
            c = skip_blanks(st);
            name_done = true;
        } else if (c == '\n') {
            int i = find_continuation(config_line_buffer, pos);
            if (i < 0) {
                if (!make_room(pos, prefix))
                    return 0;
                trim_end(pos);
                log_printf(LOGCODE_LOG_ONLY, "%s Ignoring badly formed line in config file: %s\n", prefix,
                    config_line_buffer);
                log_location(st);
                return 1;
            }
            pending_blank = i > 0 && is_white((unsigned char)config_line_buffer[i - 1]);
            pos = trim_end(i);
            c = next_char(st);
        } else if ((c == ' ' || c == '\t') && pos && config_line_buffer[0] == '&') {
            // A directive's name ends at its first blank; "=" is optional.
            c = skip_blanks(st);
            if (c == '=')
                c = skip_blanks(st);
            name_done = true;
        } else if (is_white(c)) {
            pending_blank = pos > 0;
            c = next_char(st);
        } else {
            if (pending_blank) {
                if (!make_room(pos, prefix))
                    return 0;
                config_line_buffer[pos++] = ' ';
                pending_blank = false;
            }
            if (!make_room(pos, prefix))
                return 0;
            config_line_buffer[pos++] = (char)c;
            c = next_char(st);
        }
    }
    // Name and value lie one after the other in the buffer. For "port = 873" the name's terminator
    // is at 4, value_start is 5 and end finishes at 8. The spare byte that make_room reserves
    // holds the terminator of an empty value.
    if (!make_room(pos, prefix))
        return 0;
    config_line_buffer[pos++] = '\0';
    int value_start = pos;
    int end = pos; // just past the last character that is not white space
    // End of file closes a value just as a newline does, so the last line needs no line end.
    while (c != EOF) {
        if (c == '\n') {
            // Searches the value alone, so the result is relative to value_start.
            int i = find_continuation(config_line_buffer + value_start, pos - value_start);
            if (i < 0)
                break;
            // Continues over the backslash but keeps the white space before it, and the next
            // line's indentation is kept too: "a \" followed by "  b" gives "a", three blanks and
            // "b". Here end still counts the backslash, so it must be moved back in case nothing
            // more follows.
            pos = value_start + i;
            end = pos;
            while (end > value_start && is_white((unsigned char)config_line_buffer[end - 1]))
                end--;
        } else if (c != '\r') {
            if (!make_room(pos, prefix))
                return 0;
            config_line_buffer[pos++] = (char)c;
            if (!is_white(c))
                end = pos;
        }
        c = next_char(st);
    }
    // White space after the last visible character was stored only in case more text came; cutting
    // at end drops it.
    config_line_buffer[end] = '\0';
    return param_fn(config_line_buffer, config_line_buffer + value_start);
}

int handle_config_directive(const char* name, const char* value);

int parse(config_stream* st, config_section_fn section_fn, config_param_fn param_fn)
{
    int c = skip_blanks(st);
    while (c != EOF) {
        // Saved before the item is read, so a message about an item continued over several lines
        // names its first line.
        st->item_line = st->line;
        switch (c) {
        case '\n':
            break;
        case '#':
        case ';':
            skip_to_eol(st);
            break;
        case '\\':
            break;
        case '[':
            if (!section_fn)
                return 2;
            if (!section(st, section_fn))
                return 0;
            break;
        case '&': {
            // Set again for each directive, because the handler reaches them only through these
            // variables.
            include_section_callback = section_fn;
            include_parameter_callback = param_fn;
            int r = parameter(st, handle_config_directive, c);
            // A 2 from an included file is passed on too: in a globals-only read, a header inside
            // an include ends the outer file as well.
            if (r != 1)
                return r;
            break;
        }
        default:
            // Any result but 0 goes on to the next item, so a callback can stop the read only by
            // returning 0.
            if (!parameter(st, param_fn, c))
                return 0;
            break;
        }
        c = skip_blanks(st);
    }
    return 1;
}

FILE* open_conf_file(const char* fname)
{
    if (!fname || !*fname) {
        log_printf(LOGCODE_LOG_ONLY, "%s No config filename specified.\n", "params:OpenConfFile() -");
        return nullptr;
    }
    // The "e" opens the file close-on-exec, so programs started during the read do not inherit it.
    FILE* fp = fopen(fname, "re");
    if (!fp)
        log_syserr(LOGCODE_LOG_ONLY, errno, "unable to open config file \"%s\"", fname);
    return fp;
}

// Calls the saved section callback with an internal name, for "&include" only.
void wrap(int include_flag, const char* name)
{
    // "&merge" and globals-only reads send no marks, so the values they set stay in force
    // afterwards.
    if (include_flag && include_section_callback)
        include_section_callback(name);
}

int process_included(const char* fname)
{
    // The first file counts as one level, so with a limit of 16 there is room for 15 nested files
    // below it. A file that includes itself ends here instead of recursing without end.
    if (include_depth >= CONFIG_INCLUDE_DEPTH) {
        log_printf(LOGCODE_LOG_ONLY,
            "config file \"%s\" is included more than %d levels deep (does it include itself?)\n", fname,
            CONFIG_INCLUDE_DEPTH);
        if (current_stream)
            log_location(current_stream);
        return 0;
    }
    return pm_process(fname, include_section_callback, include_parameter_callback);
}

int compare_paths(const void* a, const void* b)
{
    // The paths compared share the same directory, so this orders them by file name in byte order.
    return strcmp(*(char* const*)a, *(char* const*)b);
}

int include_config_path(const char* path_arg, int include_flag)
{
    // The value lives in the shared buffer, which the included files reuse.
    char path[MAXPATHLEN];
    // A length equal to the array size is refused as well, since the terminator needs a byte; this
    // is what lets strcpy below fit.
    if (strlen(path_arg) >= sizeof path) {
        log_printf(LOGCODE_LOG_ONLY, "config path too long: \"%s\"\n", path_arg);
        return 0;
    }
    strcpy(path, path_arg);
    struct stat st;
    // stat follows symbolic links, so a link is treated as the file or directory it points to.
    if (stat(path, &st) < 0) {
        log_syserr(LOGCODE_LOG_ONLY, errno, "unable to stat config file \"%s\"", path);
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        wrap(include_flag, "]push");
        int r = process_included(path);
        wrap(include_flag, "]pop");
        return r;
    }
    if (!S_ISDIR(st.st_mode))
        return 0;
    DIR* d = opendir(path);
    if (!d) {
        log_syserr(LOGCODE_LOG_ONLY, errno, "unable to open config dir \"%s\"", path);
        return 0;
    }
    const char* pattern = include_flag ? "*.conf" : "*.inc";
    char** names = nullptr;
    size_t count = 0, allocated = 0;
    while (struct dirent* di = readdir(d)) {
        if (!wildcard_match(pattern, di->d_name))
            continue;
        char full[MAXPATHLEN];
        // join_path's result is compared with the buffer size, and an entry whose full path does
        // not fit is left out.
        if (join_path(full, sizeof full, path, di->d_name) >= sizeof full)
            continue;
        if (count == allocated) {
            allocated = allocated ? allocated * 2 : 16;
            char** grown = (char**)realloc(names, allocated * sizeof(char*));
            if (!grown)
                exit_out_of_memory("include_config_path");
            names = grown;
        }
        if (!(names[count] = strdup(full)))
            exit_out_of_memory("include_config_path");
        count++;
    }
    closedir(d);
    // A directory with no matching file counts as success, and no marks are sent for it.
    if (!count) {
        free(names);
        return 1;
    }
    // readdir gives no fixed order, and later files can override earlier ones, so sorting makes
    // the outcome repeatable.
    qsort(names, count, sizeof(char*), compare_paths);
    int r = 1;
    for (size_t i = 0; i < count; i++) {
        // Three files give "]push", "]reset", "]reset" and one "]pop", so each starts from the
        // values held before the directive.
        wrap(include_flag, i ? "]reset" : "]push");
        r = process_included(names[i]);
        // Leaves the loop without returning, so that "]pop" still matches the "]push" and the
        // names are freed.
        if (r != 1)
            break;
    }
    wrap(include_flag, "]pop");
    for (size_t i = 0; i < count; i++)
        free(names[i]);
    free(names);
    return r;
}

int handle_config_directive(const char* name, const char* value)
{
    // The name still carries its '&', because parse passes that character on as the first of the
    // name.
    if (strcasecmp(name, "&include") == 0)
        return include_config_path(value, 1);
    if (strcasecmp(name, "&merge") == 0)
        return include_config_path(value, 0);
    log_printf(LOGCODE_LOG_ONLY, "Unknown directive: %s.\n", name);
    if (current_stream)
        log_location(current_stream);
    // An unknown directive fails the file, unlike an unknown parameter, which
    // apply_config_parameter logs and skips.
    return 0;
}

}

int pm_process(const char* fname, config_section_fn section_fn, config_param_fn param_fn)
{
    FILE* fp = open_conf_file(fname);
    if (!fp)
        return 0;
    // The stream lives in this call's frame, so current_stream must be set back to outer before
    // each return.
    config_stream st = { fp, fname, 1, 1, false };
    config_stream* outer = current_stream;
    current_stream = &st;
    include_depth++;
    int r;
    // The outermost read creates the buffer and releases it. A nested read may overwrite it,
    // because parameter makes no further use of the text once its callback has been called.
    if (!config_line_buffer) {
        config_line_size = 1024;
        config_line_buffer = (char*)malloc(config_line_size);
        if (!config_line_buffer) {
            log_printf(LOGCODE_LOG_ONLY, "%s memory allocation failure.\n", "params:pm_process() -");
            config_line_size = 0;
            include_depth--;
            current_stream = outer;
            fclose(fp);
            return 0;
        }
        r = parse(&st, section_fn, param_fn);
        free(config_line_buffer);
        config_line_buffer = nullptr;
        config_line_size = 0;
    } else {
        r = parse(&st, section_fn, param_fn);
    }
    include_depth--;
    current_stream = outer;
    fclose(fp);
    // Every level of nesting adds this message, so a failure in an included file is logged once
    // for each file around it too. A 2 passes through as success.
    if (r == 0) {
        log_printf(
            LOGCODE_LOG_ONLY, "%s Failed.  Error returned from params:parse().\n", "params:pm_process() -");
        return 0;
    }
    return r;
}

const char* config_file_being_read()
{
    return current_stream ? current_stream->name : "";
}

int config_line_being_read()
{
    // The line where the item began, not the reading position, which has already moved past the
    // item when a parameter callback runs.
    return current_stream ? current_stream->item_line : 0;
}
