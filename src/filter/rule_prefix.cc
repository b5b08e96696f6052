// The textual prefix of a rule, rebuilt from its bits: for debug lines and
// the batch script (no protocol limits) and for rules sent to a peer.
#include "filter/filter.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

namespace {
constexpr int MAX_RULE_PREFIX = 16; // 15 characters and the closing " "
}

const char* format_rule_prefix(
    const filter_rule* rule, const char* pattern, int for_peer, unsigned int* len_out)
{
    static char buf[MAX_RULE_PREFIX + 1];
    char* op = buf;
    bool old_peer = for_peer && protocol_version < 29;
    int legal_len = old_peer ? 1 : MAX_RULE_PREFIX - 1;
    uint32_t f = rule->rule_flags;

    if (f & FR_DIR_MERGE) {
        if (old_peer)
            return nullptr;
        *op++ = ':';
    } else if (f & FR_IS_INCLUDE)
        *op++ = '+';
    else if (!old_peer || ((pattern[0] == '-' || pattern[0] == '+') && pattern[1] == ' '))
        *op++ = '-';
    else
        legal_len = 0; // an old peer reads a bare pattern as an exclude

    if (f & FR_WHOLE_PATH)
        *op++ = '/';
    if (f & FR_INVERTED)
        *op++ = '!';
    if (f & FR_CVS_MODE)
        *op++ = 'C';
    else {
        if (f & FR_LOCAL_ONLY)
            *op++ = 'n';
        if (f & FR_SPLIT_WORDS)
            *op++ = 'w';
        if (f & FR_BARE_PATTERNS)
            *op++ = f & FR_IS_INCLUDE ? '+' : '-';
    }
    if (f & FR_HIDE_MERGE_FILE)
        *op++ = 'e';
    if (f & FR_SENDING_SIDE && !old_peer)
        *op++ = 's';
    if (f & FR_RECEIVING_SIDE && (!old_peer || (delete_excluded && am_sender)))
        *op++ = 'r';
    if (f & FR_IGNORE_FOR_DELETE) {
        if (!for_peer || protocol_version >= 30)
            *op++ = 'p';
        else if (am_sender)
            return nullptr;
    }
    if (op - buf > legal_len)
        return nullptr;
    if (legal_len)
        *op++ = ' ';
    *op = '\0';
    if (len_out)
        *len_out = (unsigned int)(op - buf);
    return buf;
}
