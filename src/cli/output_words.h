// Setting the info and debug output words (settings/output_words.h) from the
// option texts, the verbosity steps and a daemon module's cap.
#pragma once

#include "settings/output_words.h"

// Sets words from a comma-separated list such as "stats2,name0", "all3",
// "none". An item "help" prints the table's listing and exits 0; an unknown
// word prints "Unknown --info item: ..." and exits 1.
void apply_output_words(output_word* words, int16_t* levels, const char* str, int priority);
// Applies verbosity steps 1..count (at most 5) to both tables.
void set_verbosity_words(int count, int priority);
// Caps every level to what verbosity `max` would give (nothing above 5).
void limit_verbosity_words(int max);
// Every level and every word priority back to 0.
void clear_output_levels();
// Negates every level; a second call restores them.
void invert_output_levels();
// "--info=..." / "--debug=..." describing the words that apply at `where`
// and were set above PRIO_DEFAULT (malloc'd), or null when there is nothing
// to pass.
char* make_output_option(output_word* words, int16_t* levels, int where);
// The listing printed by the item "help" (clears the levels).
void print_output_word_help(output_word* words);
