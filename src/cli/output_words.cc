/*
 * Parses comma-separated output words into levels for the info and debug tables, and builds the
 * matching option text back from those levels. Setting a word passes through one priority test
 * whose state lives in the word tables, so a call that fills a scratch level array still changes
 * what later calls may set. The verbosity steps, the verbosity cap and the help text feed fixed
 * word lists to the same parser. Option building reads the priorities again to tell words that
 * were set from untouched ones, which is why clearing resets both levels and priorities.
 */
#include "cli/output_words.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/callbacks.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/log.h"

// The words each -v adds (steps 1 to 5); a trailing digit is the level.
static const char* const info_verbosity[MAX_VERBOSITY_STEP + 1] = {
    nullptr,
    "COPY,DEL,FLIST,MISC,NAME,STATS,SYMSAFE",
    "BACKUP,MISC2,MOUNT,NAME2,REMOVE,SKIP",
    nullptr,
    nullptr,
    nullptr,
};
// Steps add up: FLIST at step 2 gives level 1, then FLIST2 at step 3 raises it to 2. A null step
// adds nothing.
static const char* const debug_verbosity[MAX_VERBOSITY_STEP + 1] = {
    nullptr,
    nullptr,
    "BIND,CMD,CONNECT,DEL,DELTASUM,DUP,FILTER,FLIST,ICONV",
    "ACL,BACKUP,CONNECT2,DELTASUM2,DEL2,EXIT,FILTER2,FLIST2,FUZZY,GENR,OWN,RECV,SEND,TIME",
    "CMD2,DELTASUM3,DEL3,EXIT2,FLIST3,ICONV2,OWN2,PROTO,TIME2",
    "CHDIR,DELTASUM4,FLIST4,FUZZY2,HASH,HLINK",
};

// Compares addresses, so callers must pass the global table itself; a copy of the info table would
// be taken for the debug one.
static bool is_info_table(const output_word* words)
{
    return words == info_words;
}

static int table_count(const output_word* words)
{
    return is_info_table(words) ? (int)COUNT_INFO : (int)COUNT_DEBUG;
}

static const char* table_option_name(const output_word* words)
{
    // The row after the last word has no name; its help text holds the option's name instead.
    return words[table_count(words)].help;
}

// Folds ASCII letters only, whatever the locale. It reads exactly len bytes because an item inside
// a list has no terminator, so callers compare lengths first.
static bool same_name_nocase(const char* a, const char* b, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        int ca = (unsigned char)a[i], cb = (unsigned char)b[i];
        if (ca >= 'A' && ca <= 'Z')
            ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z')
            cb += 'a' - 'A';
        if (ca != cb)
            return false;
    }
    return true;
}

static void set_word_level(output_word* word, int16_t* levels, int level, int priority)
{
    // Equal priority passes, so the later of two settings from the same source wins, as in
    // "all2,del0".
    if (priority < word->priority)
        return;
    levels[word->flag] = (int16_t)level;
    word->priority = (uint8_t)priority;
}

void apply_output_words(output_word* words, int16_t* levels, const char* str, int priority)
{
    if (!str)
        return;
    int count = table_count(words);
    const char* p = str;
    while (*p) {
        const char* end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // Trailing digits give the level; a long run of digits only caps it.
        size_t name_len = len;
        // Splits from the end: "FLIST2" leaves name length 5 and level 2. A bare "2" leaves length
        // 0, which below means every word at level 2.
        while (name_len > 0 && p[name_len - 1] >= '0' && p[name_len - 1] <= '9')
            name_len--;
        int level = 1;
        if (name_len < len) {
            level = 0;
            for (size_t i = name_len; i < len; i++) {
                // Capping after each digit also keeps the multiplication from overflowing on long
                // input.
                level = level * 10 + (p[i] - '0');
                if (level > MAX_OUT_LEVEL)
                    level = MAX_OUT_LEVEL;
            }
        }
        if (name_len == 4 && same_name_nocase(p, "help", 4)) {
            print_output_word_help(words);
            exit_cleanup(EXIT_OK);
        }
        // Digits after "none" are ignored: the level is 0 in any case.
        if (name_len == 4 && same_name_nocase(p, "none", 4)) {
            for (int j = 0; j < count; j++)
                set_word_level(&words[j], levels, 0, priority);
        } else if (name_len == 0 || (name_len == 3 && same_name_nocase(p, "all", 3))) {
            for (int j = 0; j < count; j++)
                set_word_level(&words[j], levels, level, priority);
        } else {
            int j;
            for (j = 0; j < count; j++) {
                // The length test keeps "DEL" from matching the start of "DELTASUM".
                if (words[j].namelen == name_len && same_name_nocase(words[j].name, p, name_len))
                    break;
            }
            if (j == count) {
                log_printf(
                    LOGCODE_ERROR, "Unknown %s item: \"%.*s\"\n", table_option_name(words), (int)name_len, p);
                exit_cleanup(EXIT_USAGE);
            }
            set_word_level(&words[j], levels, level, priority);
        }
        if (!end)
            break;
        p = end + 1;
    }
}

void set_verbosity_words(int count, int priority)
{
    // Keeps the step index inside the arrays; a count of 0 or less sets nothing.
    if (count > MAX_VERBOSITY_STEP)
        count = MAX_VERBOSITY_STEP;
    for (int step = 1; step <= count; step++) {
        apply_output_words(info_words, info_levels, info_verbosity[step], priority);
        apply_output_words(debug_words, debug_levels, debug_verbosity[step], priority);
    }
}

void limit_verbosity_words(int max)
{
    // A max above the last step means no cap. With max 0 both limit arrays stay zero, so every
    // positive level drops to 0.
    if (max > MAX_VERBOSITY_STEP)
        return;
    int16_t info_limit[COUNT_INFO] = {};
    int16_t debug_limit[COUNT_DEBUG] = {};
    for (int step = 1; step <= max; step++) {
        // Builds the ceiling in a scratch array, but the words' own priorities rise to PRIO_LIMIT,
        // so later settings of lower priority no longer reach these words. A word already above
        // that priority refuses the write and keeps limit 0.
        apply_output_words(info_words, info_limit, info_verbosity[step], PRIO_LIMIT);
        apply_output_words(debug_words, debug_limit, debug_verbosity[step], PRIO_LIMIT);
    }
    for (int j = 0; j < COUNT_INFO; j++) {
        if (info_levels[j] > info_limit[j])
            info_levels[j] = info_limit[j];
    }
    for (int j = 0; j < COUNT_DEBUG; j++) {
        if (debug_levels[j] > debug_limit[j])
            debug_levels[j] = debug_limit[j];
    }
}

void clear_output_levels()
{
    for (int j = 0; j < COUNT_INFO; j++) {
        info_levels[j] = 0;
        // Back to PRIO_DEFAULT, which make_output_option reads as never set, so the word is left
        // out of the option text.
        info_words[j].priority = PRIO_DEFAULT;
    }
    for (int j = 0; j < COUNT_DEBUG; j++) {
        debug_levels[j] = 0;
        debug_words[j].priority = PRIO_DEFAULT;
    }
}

// Flips signs only and leaves priorities alone; a second call restores the levels.
void invert_output_levels()
{
    for (int j = 0; j < COUNT_INFO; j++)
        info_levels[j] = (int16_t)-info_levels[j];
    for (int j = 0; j < COUNT_DEBUG; j++)
        debug_levels[j] = (int16_t)-debug_levels[j];
}

static void append_word(std::string* out, const char* prefix, const output_word& word, int level)
{
    out->append(out->empty() ? prefix : ",");
    out->append(word.name, word.namelen);
    // Level 1 needs no digit because the parser reads a bare word as 1; level 0 is written out, as
    // in "DEL0".
    if (level != 1)
        out->append(std::to_string(level));
}

// Returns a heap string that the caller frees, or null when no word selected by `where` has been
// set.
char* make_output_option(output_word* words, int16_t* levels, int where)
{
    bool info = is_info_table(words);
    const char* prefix = info ? "--info=" : "--debug=";
    int expected = info ? (int)COUNT_INFO : (int)COUNT_DEBUG;
    int level_counts[MAX_OUT_LEVEL + 1] = {};
    int best_level = 0, skipped = 0, used = 0, j;

    for (j = 0; words[j].name; j++) {
        // Levels are stored by flag but read here by row, so the two must agree.
        if (words[j].flag != j) {
            log_printf(LOGCODE_ERROR, "zelbo: internal error on %s%s: %d != %d\n", info ? "INFO_" : "DEBUG_",
                words[j].name, words[j].flag, j);
            exit_cleanup(EXIT_UNSUPPORTED);
        }
        if (!(words[j].where & where))
            continue;
        if (words[j].priority == PRIO_DEFAULT) {
            skipped++;
            continue;
        }
        used++;
        int level = levels[j];
        // The range test guards the level_counts index, since inverted levels are negative. Help
        // words are not counted, so help lists them by name instead of folding them into ALL.
        if (words[j].priority != PRIO_HELP && level >= 0 && level <= MAX_OUT_LEVEL) {
            if (++level_counts[level] > level_counts[best_level])
                best_level = level;
        }
    }
    if (j != expected) {
        log_printf(LOGCODE_ERROR, "zelbo: internal error: %s is wrong! (%d != %d)\n",
            info ? "COUNT_INFO" : "COUNT_DEBUG", j, expected);
        exit_cleanup(EXIT_UNSUPPORTED);
    }
    if (!used)
        return nullptr;

    std::string out;
    int abbreviated = -1;
    // Shortens only when every selected word was set, as ALL would otherwise also set the
    // untouched ones. With eight words at level 1 and DEL at 2 the info text is "--info=ALL,DEL2";
    // the exceptions follow ALL so that they override it when parsed.
    if (!skipped && level_counts[best_level] >= 5) {
        abbreviated = best_level;
        out.append(prefix);
        if (best_level == 0)
            out.append("NONE");
        else if (best_level == 1)
            out.append("ALL");
        else
            out.append("ALL").append(std::to_string(best_level));
    }
    for (j = 0; j < expected; j++) {
        if (!(words[j].where & where) || words[j].priority == PRIO_DEFAULT || levels[j] == abbreviated)
            continue;
        append_word(&out, prefix, words[j], levels[j]);
    }
    char* result = strdup(out.c_str());
    if (!result)
        exit_out_of_memory("make_output_option");
    return result;
}

void print_output_word_help(output_word* words)
{
    bool info = is_info_table(words);
    int16_t* levels = info ? info_levels : debug_levels;
    const char* const* steps = info ? info_verbosity : debug_verbosity;
    const char* opt = table_option_name(words);
    char buf[128];

    // The live level arrays serve as scratch space here, so the settings in force are lost; the
    // parser ends the process after this call.
    clear_output_levels();
    log_printf(LOGCODE_INFO, "Use OPT or OPT1 for level 1 output, OPT2 for level 2, etc.; OPT0 silences.\n");
    log_printf(LOGCODE_INFO, "\n");
    for (int j = 0; words[j].name; j++)
        log_printf(LOGCODE_INFO, "%-10s %s\n", words[j].name, words[j].help);
    log_printf(LOGCODE_INFO, "\n");
    bounded_snprintf(buf, sizeof buf, "Set all %s options (e.g. all%d)", opt, MAX_OUT_LEVEL);
    log_printf(LOGCODE_INFO, "%-10s %s\n", "ALL", buf);
    bounded_snprintf(buf, sizeof buf, "Silence all %s options (same as all0)", opt);
    log_printf(LOGCODE_INFO, "%-10s %s\n", "NONE", buf);
    log_printf(LOGCODE_INFO, "%-10s %s\n", "HELP", "Output this help message");
    log_printf(LOGCODE_INFO, "\n");
    log_printf(LOGCODE_INFO, "Options added for each increase in verbose level:\n");
    for (int step = 1; step <= MAX_VERBOSITY_STEP; step++) {
        apply_output_words(words, levels, steps[step], PRIO_HELP);
        // Null for a step without words, such as debug step 1, and then no line is printed.
        char* text = make_output_option(words, levels, WHERE_ALL);
        if (text) {
            // Skips past the "=" to drop the option prefix.
            log_printf(LOGCODE_INFO, "%d) %s\n", step, strchr(text, '=') + 1);
            free(text);
        }
        // Clearing after each step makes the next line show only the words that step adds, not the
        // running total.
        clear_output_levels();
    }
}

// The daemon's module service resets and caps the client's levels.
[[maybe_unused]] static const bool daemon_level_callbacks_set
    = (clear_output_levels_callback = clear_output_levels, limit_verbosity_words_callback = limit_verbosity_words,
        true);
