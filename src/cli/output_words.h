// Info and debug output words: each word has a level 0..MAX_OUT_LEVEL; code
// tests a level before it writes a diagnostic line (INFO_GTE, DEBUG_GTE).
#pragma once

#include <cstdint>

constexpr int MAX_OUT_LEVEL = 4;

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

extern int16_t info_levels[COUNT_INFO];
extern int16_t debug_levels[COUNT_DEBUG];

#define INFO_GTE(word, n) (info_levels[INFO_##word] >= (n))
#define DEBUG_GTE(word, n) (debug_levels[DEBUG_##word] >= (n))
