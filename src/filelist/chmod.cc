#include "filelist/chmod.h"

#include <cstdlib>

#include "runtime/log.h"

chmod_rule* chmod_rules = nullptr;

// Built later: no text is accepted yet, so "--chmod" fails loudly.
chmod_rule* parse_chmod_spec(const char*, chmod_rule**)
{
    return nullptr;
}

mode_t apply_chmod_rules(mode_t mode, const chmod_rule*)
{
    return mode;
}

void free_chmod_rules(chmod_rule* first)
{
    while (first) {
        chmod_rule* next = first->next;
        free(first);
        first = next;
    }
}
