// Temporary stand-ins for pieces other modules are building: the two sides
// of the rule exchange (what they can express now) and one daemon parameter.
// Each owner's module replaces its part of this file.
#include "cli/client_server.h"
#include "filter/filter.h"
#include "filter/filter_wire_stubs.h"
#include "protocol/io.h"
#include "protocol/numbers.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "settings/option_settings.h"
#include "settings/params.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

#include <cstring>

// The rule list as records of prefix and pattern, ended by a 0 length; only
// what the peer can read is sent, and nothing in a local copy or when the
// receiver has no use for it.
void send_filter_rules(int f_out)
{
    int receiver_wants_list
        = prune_empty_dirs || (delete_mode && (!delete_excluded || protocol_version >= 29));
    if (local_server || (am_sender && !receiver_wants_list))
        f_out = -1;
    for (filter_rule* r = filter_rules.head; r; r = r->next) {
        unsigned int plen = 0;
        const char* prefix = format_rule_prefix(r, r->pattern, 1, &plen);
        if (!prefix) {
            log_printf(LOGCODE_ERROR, "filter rules are too modern for remote zelbo.\n");
            exit_cleanup(EXIT_PROTOCOL);
        }
        if (f_out < 0)
            continue;
        size_t plen2 = strlen(r->pattern);
        int dirs = (r->rule_flags & FR_DIRS_ONLY) ? 1 : 0;
        int64_t len = (int64_t)plen + (int64_t)plen2 + dirs;
        if (len == 0)
            continue;
        if (len > 5119)
            exit_buffer_overflow("send_filter_rules");
        write_int32(f_out, (int32_t)len);
        write_bytes(f_out, prefix, plen);
        write_bytes(f_out, r->pattern, plen2);
        if (dirs)
            write_bytes(f_out, "/", 1);
        if (r == filter_rules.tail)
            break;
    }
    if (f_out >= 0)
        write_int32(f_out, 0);
}

void recv_rules(int f_in)
{
    // Rules come unless the client sends files to a receiver that has no use
    // for them.
    int receiver_wants_list
        = prune_empty_dirs || (delete_mode && (!delete_excluded || protocol_version >= 29));
    if (local_server || (!am_sender && !receiver_wants_list))
        return;
    char text[5120];
    for (;;) {
        int32_t len = read_int32(f_in);
        if (len == 0)
            break;
        if (len < 0 || len >= (int32_t)sizeof text)
            exit_buffer_overflow("recv_rules");
        read_bytes(f_in, text, (size_t)len);
        text[len] = '\0';
        parse_filter_str(
            &filter_rules, text, template_rule(0), protocol_version < 29 ? RP_LEGACY_PREFIXES : 0);
    }
}

int module_write_only(int)
{
    return 0;
}
