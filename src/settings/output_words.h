// Info and debug output words: each word has a level 0..MAX_OUT_LEVEL; code
// tests a level before it writes a diagnostic line (INFO_GTE, DEBUG_GTE).
// Setting the words from option texts: cli/output_words.h.
//
// Two tables (info_words, debug_words) hold one row per word; row j describes
// info_levels[j] / debug_levels[j] and its `flag` must equal j. Each table ends
// with a row without a name whose help text is the option name ("--info",
// "--debug"). A setting changes a word only when its priority is at least the
// priority stored in the word, and then stores its own: so the verbosity steps
// (PRIO_DEFAULT) never override words the user named (PRIO_USER), and a daemon
// module's cap (PRIO_LIMIT) overrides everything. Levels never exceed
// MAX_OUT_LEVEL; a negative level (after invert_output_levels) silences every
// test.
#pragma once

#include <cstdint>

constexpr int MAX_OUT_LEVEL = 4;
constexpr int MAX_VERBOSITY_STEP = 5;

enum {
    INFO_BACKUP, INFO_COPY, INFO_DEL, INFO_FLIST, INFO_MISC, INFO_MOUNT,
    INFO_NAME, INFO_PROGRESS, INFO_REMOVE, INFO_SKIP, INFO_STATS, INFO_SYMSAFE,
    COUNT_INFO
};

enum {
    DEBUG_ACL, DEBUG_BACKUP, DEBUG_BIND, DEBUG_CHDIR, DEBUG_CONNECT, DEBUG_CMD,
    DEBUG_DEL, DEBUG_DELTASUM, DEBUG_DUP, DEBUG_EXIT, DEBUG_FILTER, DEBUG_FLIST,
    DEBUG_FUZZY, DEBUG_GENR, DEBUG_HASH, DEBUG_HLINK, DEBUG_ICONV, DEBUG_IO,
    DEBUG_OWN, DEBUG_PROTO, DEBUG_RECV, DEBUG_SEND, DEBUG_TIME,
    COUNT_DEBUG
};

// Where a word is meaningful (where-flags of a row, and the filter of
// make_output_option).
enum { WHERE_CLIENT = 1, WHERE_SERVER = 2, WHERE_SENDER = 4, WHERE_RECEIVER = 8 };
constexpr int WHERE_ALL = WHERE_CLIENT | WHERE_SERVER | WHERE_SENDER | WHERE_RECEIVER;

// Priorities of settings, lowest first.
enum { PRIO_DEFAULT = 0, PRIO_HELP = 1, PRIO_USER = 2, PRIO_LIMIT = 3 };

struct output_word {
    const char* name;  // null in the end row
    const char* help;  // in the end row: the option name
    uint8_t namelen;
    uint8_t flag;      // own index, equal to the row number
    uint8_t where;     // WHERE_* bits
    uint8_t priority;  // priority of the last setting that changed the word
};

extern output_word info_words[COUNT_INFO + 1];
extern output_word debug_words[COUNT_DEBUG + 1];
extern int16_t info_levels[COUNT_INFO];
extern int16_t debug_levels[COUNT_DEBUG];

#define INFO_GTE(word, n) (info_levels[INFO_##word] >= (n))
#define DEBUG_GTE(word, n) (debug_levels[DEBUG_##word] >= (n))
