/*
 * Defines the level arrays and the two word tables that describe them. Each row is built from one
 * token, so its name, length and enum index agree with each other; the compiler does not check
 * that the row also sits at that index. The tables are writable because a row's priority changes
 * as settings are applied. Rows start at PRIO_DEFAULT, the lowest priority, so the first setting
 * of a word is not blocked, whatever its priority.
 */
#include "settings/output_words.h"

// Static storage starts at zero, so INFO_GTE and DEBUG_GTE fail for level 1 and up until something
// raises a level.
int16_t info_levels[COUNT_INFO];
int16_t debug_levels[COUNT_DEBUG];

// clang-format off
#define WORD(prefix, name, where, help) \
    { #name, help, sizeof #name - 1, prefix##_##name, where, PRIO_DEFAULT }
// clang-format on

constexpr uint8_t W_CLI = WHERE_CLIENT, W_SRV = WHERE_SERVER;
constexpr uint8_t W_SND = WHERE_SENDER, W_RCV = WHERE_RECEIVER;

// The BACKUP row gets namelen 7 - 1 = 6 (sizeof counts the NUL) and flag INFO_BACKUP = 0. A new
// word needs its enum value and its row at the same position.
output_word info_words[COUNT_INFO + 1] = {
    WORD(INFO, BACKUP, W_RCV, "Mention files backed up"),
    WORD(INFO, COPY, W_RCV, "Mention files copied locally on the receiving side"),
    WORD(INFO, DEL, W_RCV, "Mention deletions on the receiving side"),
    WORD(INFO, FLIST, W_CLI, "Mention file-list receiving/sending (levels 1-2)"),
    WORD(INFO, MISC, W_SND | W_RCV, "Mention miscellaneous information (levels 1-2)"),
    WORD(INFO, MOUNT, W_SND | W_RCV, "Mention mounts that were found or skipped"),
    WORD(INFO, NAME, W_SND | W_RCV, "Mention 1) updated file/dir names, 2) unchanged names"),
    WORD(INFO, PROGRESS, W_CLI, "Mention 1) per-file progress or 2) total transfer progress"),
    WORD(INFO, REMOVE, W_SND, "Mention files removed on the sending side"),
    WORD(INFO, SKIP, W_RCV, "Mention files that are skipped due to options used"),
    WORD(INFO, STATS, W_CLI | W_SRV, "Mention statistics at end of run (levels 1-3)"),
    WORD(INFO, SYMSAFE, W_SND | W_RCV, "Mention symlinks that are unsafe"),
    { nullptr, "--info", 0, 0, 0, 0 },
};

// CMD stands after CONNECT because the enum has that order; sorting the rows by name would put
// flag 5 in row 4 and break the flag == row rule.
output_word debug_words[COUNT_DEBUG + 1] = {
    WORD(DEBUG, ACL, W_SND | W_RCV, "Debug extra ACL info"),
    WORD(DEBUG, BACKUP, W_RCV, "Debug backup actions (levels 1-2)"),
    WORD(DEBUG, BIND, W_CLI, "Debug socket bind actions"),
    WORD(DEBUG, CHDIR, W_CLI | W_SRV, "Debug when the current directory changes"),
    WORD(DEBUG, CONNECT, W_CLI, "Debug connection events (levels 1-2)"),
    WORD(DEBUG, CMD, W_CLI, "Debug commands+options that are issued (levels 1-2)"),
    WORD(DEBUG, DEL, W_RCV, "Debug delete actions (levels 1-3)"),
    WORD(DEBUG, DELTASUM, W_SND | W_RCV, "Debug delta-transfer checksumming (levels 1-4)"),
    WORD(DEBUG, DUP, W_RCV, "Debug weeding of duplicate names"),
    WORD(DEBUG, EXIT, W_CLI | W_SRV, "Debug exit events (levels 1-3)"),
    WORD(DEBUG, FILTER, W_SND | W_RCV, "Debug filter actions (levels 1-2)"),
    WORD(DEBUG, FLIST, W_SND | W_RCV, "Debug file-list operations (levels 1-4)"),
    WORD(DEBUG, FUZZY, W_RCV, "Debug fuzzy scoring (levels 1-2)"),
    WORD(DEBUG, GENR, W_RCV, "Debug generator functions"),
    WORD(DEBUG, HASH, W_SND | W_RCV, "Debug hashtable code"),
    WORD(DEBUG, HLINK, W_SND | W_RCV, "Debug hard-link actions (levels 1-3)"),
    WORD(DEBUG, ICONV, W_CLI | W_SRV, "Debug iconv character conversions (levels 1-2)"),
    WORD(DEBUG, IO, W_CLI | W_SRV, "Debug I/O routines (levels 1-4)"),
    WORD(DEBUG, OWN, W_RCV, "Debug ownership changes in users & groups (levels 1-2)"),
    WORD(DEBUG, PROTO, W_CLI | W_SRV, "Debug protocol information"),
    WORD(DEBUG, RECV, W_RCV, "Debug receiver functions"),
    WORD(DEBUG, SEND, W_SND, "Debug sender functions"),
    WORD(DEBUG, TIME, W_RCV, "Debug setting of modified times (levels 1-2)"),
    { nullptr, "--debug", 0, 0, 0, 0 },
};

#undef WORD
