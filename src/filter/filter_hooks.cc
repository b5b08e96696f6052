// Stand-ins until the filter module is built; it replaces this file.
#include "filter/filter_hooks.h"

struct filter_rule {
    uint32_t rule_flags;
};
struct filter_list {
    filter_rule* head;
};

filter_list filter_rules = { nullptr };

const filter_rule* template_rule(uint32_t flags)
{
    static filter_rule rule;
    rule.rule_flags = flags;
    return &rule;
}

void parse_filter_str(filter_list*, const char*, const filter_rule*, int)
{
}
