/*
 * Turns the reader's section and parameter events into writes to the global block all_vars and the
 * array module_sections. Section events choose the destination through in_global_section and
 * current_section; parameter events look the name up in param_table and store the value by its
 * type. A new module starts as a copy of all_vars.l, so the global values and the overrides must
 * be in place before it opens. Module blocks own their texts, while global texts stay in a
 * separate list because pushed copies of all_vars point at them too.
 */
#include "daemon/config_params.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "daemon/config_reader.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/callbacks.h"
#include "settings/params.h"

item_list dparam_args;

namespace {

// Set while values go to all_vars. Going back to the global section leaves current_section alone,
// so this flag has to be tested first.
int in_global_section = 1;
int current_section = -1;
// Whether this load has applied the "--dparam" overrides yet.
bool overrides_applied = false;
// Copies of all_vars saved by "]push" (shallow: the texts are shared).
all_vars_block* all_vars_stack = nullptr;
size_t all_vars_stack_count = 0;
size_t all_vars_stack_allocated = 0;
// Texts stored into all_vars: shared with saved copies, so they are kept
// for the life of the process (and freed only by a test reset).
char** global_texts = nullptr;
size_t global_texts_count = 0;
size_t global_texts_allocated = 0;

// Takes ownership of text. The list doubles when full, from 16 entries to 32, 64 and so on.
void keep_global_text(char* text)
{
    if (global_texts_count == global_texts_allocated) {
        size_t n = global_texts_allocated ? global_texts_allocated * 2 : 16;
        auto** grown = (char**)realloc(global_texts, sizeof(char*) * n);
        if (!grown)
            exit_out_of_memory("string_set");
        global_texts = grown;
        global_texts_allocated = n;
    }
    global_texts[global_texts_count++] = text;
}

[[noreturn]] void report_expand_overflow(const char* text)
{
    log_printf(LOGCODE_LOG_ONLY, "Overflowed buf in expand_vars() trying to expand: %s\n", text);
    exit_cleanup(EXIT_NO_MEMORY);
}

// The constructor of this static object installs the hook during static initialisation, so no
// start-up call is needed.
struct overflow_hook_setter {
    overflow_hook_setter() { expand_overflow_callback = report_expand_overflow; }
} set_overflow_hook;

// Names the place of a bad value when a file is being read.
void log_config_location()
{
    // The name is empty outside a read, so an override applied after the file is closed logs no
    // position.
    const char* file = config_file_being_read();
    if (*file)
        log_printf(
            LOGCODE_LOG_ONLY, "params: at line %d of config file \"%s\"\n", config_line_being_read(), file);
}

const param_def* find_parameter(const char* name)
{
    // A leading '-' is refused without the message below; the caller still reports the name as
    // unknown.
    if (*name == '-')
        return nullptr;
    for (const param_def* p = param_table; p->label; p++) {
        if (compare_param_names(p->label, name) == 0)
            return p;
    }
    log_printf(LOGCODE_LOG_ONLY, "Unknown Parameter encountered: \"%s\"\n", name);
    return nullptr;
}

// 1 or 0 for a boolean word, -1 for any other word.
int boolean_word(const char* word)
{
    if (!compare_param_names(word, "yes") || !compare_param_names(word, "true")
        || !compare_param_names(word, "1"))
        return 1;
    if (!compare_param_names(word, "no") || !compare_param_names(word, "False")
        || !compare_param_names(word, "0"))
        return 0;
    return -1;
}

// Reads the leading number and ignores what follows it: "12x" gives 12 and "x" gives 0. Results
// outside the range of int are clamped, not wrapped. In base 8, "644" gives 420.
int number_of(const char* text, int base)
{
    errno = 0;
    long v = strtol(text, nullptr, base);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

char* copy_text(const char* text, const char* tag)
{
    char* copy = strdup(text);
    if (!copy)
        exit_out_of_memory(tag);
    return copy;
}

void store_value(const param_def* p, void* field, const char* value, bool owned_texts)
{
    switch (p->type) {
    case PARAM_BOOL:
    case PARAM_BOOLREV: {
        // PARAM_BOOLREV stores the opposite, so "yes" becomes 0 and "no" becomes 1. A word that is
        // neither leaves the field as it was, with its default or earlier value.
        int b = boolean_word(value);
        if (b < 0) {
            log_printf(LOGCODE_LOG_ONLY, "Badly formed boolean in configuration file: \"%s\".\n", value);
            log_config_location();
            return;
        }
        *(int*)field = p->type == PARAM_BOOLREV ? !b : b;
        return;
    }
    case PARAM_CHAR:
        *(char*)field = *value;
        return;
    case PARAM_INTEGER:
        *(int*)field = number_of(value, 10);
        return;
    case PARAM_OCTAL:
        *(int*)field = number_of(value, 8);
        return;
    case PARAM_PATH:
    case PARAM_STRING: {
        char* copy = copy_text(value, "string_set");
        if (p->type == PARAM_PATH) {
            // Trailing slashes go, but the first character always stays: "/srv/data//" becomes
            // "/srv/data" and "//" becomes "/", not an empty text.
            size_t len = strlen(copy);
            while (len > 1 && copy[len - 1] == '/')
                copy[--len] = '\0';
        }
        // Only module blocks own their texts; the global block's may be
        // shared with saved copies.
        if (owned_texts)
            free(*(char**)field);
        else
            keep_global_text(copy);
        *(char**)field = copy;
        return;
    }
    case PARAM_ENUM: {
        for (const param_enum* e = p->enum_list; e->name; e++) {
            if (strcasecmp(e->name, value) == 0) {
                *(int*)field = e->value;
                return;
            }
        }
        // A text that matches no name may still be a positive number. Words that are not numbers
        // read as 0 and leave the field unchanged.
        int n = number_of(value, 10);
        if (n > 0)
            *(int*)field = n;
        return;
    }
    }
}

bool add_module_section(const char* name)
{
    // A repeated section name reopens the existing block, so later values add to the earlier ones
    // instead of starting from the defaults again.
    for (int i = module_sections_count - 1; i >= 0; i--) {
        if (module_sections[i].name && compare_param_names(module_sections[i].name, name) == 0) {
            current_section = i;
            return true;
        }
    }
    if (module_sections_count == module_sections_allocated) {
        int n = module_sections_allocated ? module_sections_allocated * 2 : 4;
        // Growing may move the array, so the open module is remembered by index and a field's
        // address is worked out anew for each value.
        local_vars* grown = (local_vars*)realloc(module_sections, sizeof(local_vars) * (size_t)n);
        if (!grown)
            return false;
        module_sections = grown;
        module_sections_allocated = n;
    }
    // The struct copy shares its text pointers with all_vars.l. Each one must be duplicated below,
    // because store_value frees a module's old text when it is replaced.
    local_vars* block = &module_sections[module_sections_count];
    *block = all_vars.l;
    // Treats the start of the block as an array of pointers, so local_vars must begin with exactly
    // LOCAL_TEXT_COUNT text fields. Null texts stay null.
    char** texts = (char**)block;
    for (int t = 0; t < LOCAL_TEXT_COUNT; t++) {
        if (texts[t])
            texts[t] = copy_text(texts[t], "copy_section");
    }
    free(block->name);
    block->name = copy_text(name, "copy_section");
    current_section = module_sections_count++;
    return true;
}

}

int apply_config_parameter(const char* name, const char* value)
{
    const param_def* p = find_parameter(name);
    if (!p) {
        log_printf(LOGCODE_LOG_ONLY, "IGNORING unknown parameter \"%s\"\n", name);
        log_config_location();
        return 1;
    }
    void* field;
    bool owned_texts = false;
    // In the global section a per-module parameter is accepted too: it lands in all_vars.l and
    // becomes the default of modules opened later.
    if (in_global_section || current_section < 0) {
        field = param_field(p, &all_vars.g, &all_vars.l);
    } else if (p->param_class == PARAM_GLOBAL) {
        log_printf(LOGCODE_LOG_ONLY, "Global parameter %s found in module section!\n", p->label);
        log_config_location();
        return 1;
    } else {
        field = param_field(p, nullptr, &module_sections[current_section]);
        owned_texts = true;
    }
    // Texts are stored as written, with no expansion at this point. The other types are converted
    // now, so their variables must be expanded first.
    if (p->type == PARAM_PATH || p->type == PARAM_STRING) {
        store_value(p, field, value, owned_texts);
        return 1;
    }
    char* expanded = expand_vars(value);
    store_value(p, field, expanded, owned_texts);
    // expand_vars may hand back its argument, which belongs to the caller; only a different
    // pointer is freed.
    if (expanded != value)
        free(expanded);
    return 1;
}

int begin_config_section(const char* name)
{
    // Names that start with ']' are the reader's internal marks. A header in a file cannot produce
    // one, since section() ends the name at the first ']'.
    if (*name == ']') {
        if (strcmp(name, "]push") == 0) {
            if (all_vars_stack_count == all_vars_stack_allocated) {
                size_t n = all_vars_stack_allocated ? all_vars_stack_allocated * 2 : 4;
                auto* grown = (all_vars_block*)realloc(all_vars_stack, sizeof(all_vars_block) * n);
                if (!grown)
                    exit_out_of_memory("all_vars");
                all_vars_stack = grown;
                all_vars_stack_allocated = n;
            }
            all_vars_stack[all_vars_stack_count++] = all_vars;
        } else if ((strcmp(name, "]reset") == 0 || strcmp(name, "]pop") == 0) && all_vars_stack_count) {
            all_vars = all_vars_stack[all_vars_stack_count - 1];
            // "]pop" drops the saved block, while "]reset" keeps it for the next file of the same
            // directory.
            if (name[1] == 'p')
                all_vars_stack_count--;
        } else {
            return 0;
        }
        in_global_section = 1;
        // The saved values predate overrides applied inside the included
        // file; without this they would reach only that file's modules.
        if (overrides_applied)
            apply_daemon_param_overrides(0);
        return 1;
    }
    if (compare_param_names(name, "global") == 0) {
        in_global_section = 1;
        return 1;
    }
    // Before the first module, the overrides replace the global values that every new block
    // copies. This must run while in_global_section is still set, or they would not be sure to
    // reach all_vars.
    if (in_global_section && !module_sections_count) {
        apply_daemon_param_overrides(0);
        overrides_applied = true;
    }
    in_global_section = 0;
    if (strchr(name, '/')) {
        log_printf(LOGCODE_LOG_ONLY, "Warning: invalid section name in configuration file: %s\n", name);
        log_config_location();
        return 0;
    }
    if (!add_module_section(name)) {
        log_printf(LOGCODE_LOG_ONLY, "Failed to add a new module\n");
        in_global_section = 1;
        return 0;
    }
    return 1;
}

int load_config_file(const char* fname, int globals_only)
{
    in_global_section = 1;
    overrides_applied = false;
    all_vars = default_vars;
    current_section = -1;
    // Without a section callback the reader stops at the first header, even "[global]", and sends
    // no push or pop marks. begin_config_section then never runs, so the caller has to apply the
    // overrides itself.
    return pm_process(fname, globals_only ? nullptr : begin_config_section, apply_config_parameter);
}

int apply_daemon_param_overrides(int check_only)
{
    char** args = (char**)dparam_args.items;
    for (size_t i = 0; i < dparam_args.count; i++) {
        // The '=' is replaced by a terminator for the time of the call, so "name= 60" splits into
        // "name" and "60". It is put back on every path because the same texts can be applied
        // several times in one load.
        char* eq = strchr(args[i], '=');
        if (!eq)
            continue;
        *eq = '\0';
        if (check_only) {
            if (!find_parameter(args[i])) {
                log_printf(LOGCODE_ERROR, "Unknown parameter \"%s\"\n", args[i]);
                *eq = '=';
                return 0;
            }
        } else {
            const char* value = eq + 1;
            while (*value == ' ' || *value == '\t' || *value == '\n' || *value == '\r' || *value == '\v'
                || *value == '\f')
                value++;
            apply_config_parameter(args[i], value);
        }
        *eq = '=';
    }
    return 1;
}

void reset_config_loading()
{
    in_global_section = 1;
    overrides_applied = false;
    current_section = -1;
    free(all_vars_stack);
    all_vars_stack = nullptr;
    all_vars_stack_count = all_vars_stack_allocated = 0;
    // The saved blocks are already gone, but all_vars still points at these texts until it is set
    // to default_vars below. Module blocks hold their own copies.
    for (size_t i = 0; i < global_texts_count; i++)
        free(global_texts[i]);
    free(global_texts);
    global_texts = nullptr;
    global_texts_count = global_texts_allocated = 0;
    all_vars = default_vars;
}
