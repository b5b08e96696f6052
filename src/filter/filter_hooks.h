// Stub of the filter-rule module that negotiation calls to add a rule. The
// filter module builds it later and replaces this file.
#pragma once

#include <cstdint>

struct filter_list;
struct filter_rule;

enum : uint32_t {
    FR_DIRS_ONLY = 0x00040,
    FR_BARE_PATTERNS = 0x00200,
    FR_IGNORE_FOR_DELETE = 0x80000,
};

extern filter_list filter_rules; // the main rule list

// One static rule carrying the given flags, for parse_filter_str.
const filter_rule* template_rule(uint32_t flags);
// Adds the rules of one rule string to the list.
void parse_filter_str(filter_list* list, const char* text, const filter_rule* tmpl, int rp_flags);
