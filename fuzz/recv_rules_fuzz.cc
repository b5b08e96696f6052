// Fuzzes the server's reading of the client's rule list: records of rule
// texts at protocols 28 to 31, as a sending and as a receiving server. A
// refused input ends the process through the exit routine, which the runner
// turns back into a return. What gets through must never name a file for
// this side to read outside the transfer.
#include "stream_fuzz_util.h"

#include <cstdlib>
#include <string>

#include "filter/filter.h"
#include "filter/merge.h"
#include "filter/rule_wire.h"
#include "runtime/log.h"

namespace {

bool has_dotdot_element(const char* p)
{
    for (const char* e = p; e; e = strchr(e, '/')) {
        if (*e == '/')
            e++;
        if (e[0] == '.' && e[1] == '.' && (e[2] == '/' || e[2] == '\0'))
            return true;
    }
    return false;
}

// Every dir-merge rule that came in names a file inside the transfer.
void check_rules(const filter_list* list)
{
    for (const filter_rule* r = list->head; r; r = r->next) {
        if ((r->rule_flags & (FR_MERGE | FR_DIR_MERGE)) == FR_MERGE)
            abort(); // a plain merge rule is never kept
        if (r->rule_flags & FR_DIR_MERGE) {
            if (!(r->rule_flags & FR_FROM_PEER) && !(r->rule_flags & FR_CVS_MODE))
                abort(); // every received merge rule is marked
            if (r->pattern[0] == '/' || has_dotdot_element(r->pattern))
                abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static std::string top;
    if (top.empty()) {
        char tmpl[] = "/tmp/zelbo-fuzz-rules-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        top = tmpl;
        setenv("HOME", "/nonexistent", 1);
        unsetenv("CVSIGNORE");
    }
    uint8_t mode = data[0];
    reset_filter_state();
    run_decoder(data + 1, size - 1, [&](int fd) {
        protocol_version = 28 + mode % 4;
        // A server role (am_server) would make every refusal wait 100 ms.
        am_sender = (mode >> 2) & 1;
        prune_empty_dirs = (mode >> 3) & 1;
        delete_mode = (mode >> 4) & 1;
        delete_excluded = (mode >> 5) & 1;
        cvs_exclude = (mode >> 6) & 1;
        recv_rules(fd);
        check_rules(&filter_rules);
        // Walk into the (empty) transfer root: the parent scan of a name
        // with a path runs here.
        merge_list_snapshot* snap = push_local_filters(top.c_str(), (unsigned int)top.size());
        match_filter_list(&filter_rules, LOGCODE_INFO, "sub/name.o", 0);
        match_filter_list(&filter_rules, LOGCODE_INFO, "sub", 1);
        pop_local_filters(snap);
        for (const filter_rule* r = filter_rules.head; r; r = r->next)
            format_rule_prefix(r, r->pattern, 1, nullptr);
    });
    reset_filter_state();
    return 0;
}
