// chmod rules of "--chmod" and of a daemon module's "incoming chmod" /
// "outgoing chmod": a list of chmod_rule records applied in order to the
// permission bits of an entry's mode.
//
// Text: items separated by ","; an item is an octal number of one to four
// digits, or kind letters D/F, class letters u/g/o/a, one operator + - =, and
// permission letters r w x X s t. Without a class letter the bits are given
// to all three classes less the umask at start-up.
#pragma once

#include <cstdint>
#include <sys/types.h>

enum : uint8_t {
    CHMOD_COND_X = 0x1, // add execute bits only to directories or already executable modes
    CHMOD_DIRS_ONLY = 0x2, // applies to directories only
    CHMOD_FILES_ONLY = 0x4, // applies to non-directories only
};

struct chmod_rule {
    chmod_rule* next;
    int32_t and_mask; // bits of 07777 that survive
    int32_t or_mask; // bits then added
    uint8_t flags; // CHMOD_* bits
};

// The rules of "--chmod" followed by the daemon module's rules.
extern chmod_rule* chmod_rules;

// Appends the rules of `text` to *list and returns the first new rule, or null
// on a syntax error (the list is then unchanged and nothing is kept).
chmod_rule* parse_chmod_spec(const char* text, chmod_rule** list);
// The mode with every rule applied in order; the type bits stay as they are.
mode_t apply_chmod_rules(mode_t mode, const chmod_rule* rules);
void free_chmod_rules(chmod_rule* first);
