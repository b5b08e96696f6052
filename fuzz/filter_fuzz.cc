// Rule parsing and matching on outside input: a rule text, a newline, and a
// name. The first byte picks the template and parse options (as the rule
// sources do); texts that would end the run with a syntax error, or that name
// rule files to read, are only checked. The same bytes also drive the
// wildcard matcher, whose remembered results must equal the plain ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filter/filter.h"
#include "filter/wildcard.h"
#include "runtime/log.h"
#include "settings/output_words.h"

namespace {

struct source {
    uint32_t tmpl;
    int options;
};

const source sources[] = {
    {0, 0},
    {FR_IS_INCLUDE, RP_LEGACY_PREFIXES},
    {FR_SPLIT_WORDS, RP_SLASH_ANCHORS | RP_DIR_MATCHES_CONTENTS},
    {FR_IS_INCLUDE | FR_SPLIT_WORDS, RP_LEGACY_PREFIXES | RP_SLASH_ANCHORS | RP_DIR_MATCHES_CONTENTS},
    {FR_SPLIT_WORDS | FR_BARE_PATTERNS | FR_CVS_MODE | FR_LOCAL_ONLY, 0},
    {FR_SENDING_SIDE, RP_ANCHOR_AT_MERGE_DIR},
    {0, RP_LEGACY_PREFIXES},
    {FR_SPLIT_WORDS, 0},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const source& src = sources[data[0] % (sizeof sources / sizeof sources[0])];
    int is_dir = data[0] & 0x80 ? 1 : 0;
    std::string input((const char*)data + 1, size - 1);
    size_t nl = input.find('\n');
    std::string rules = input.substr(0, nl);
    std::string name = nl == std::string::npos ? "name" : input.substr(nl + 1);
    // Texts are C strings everywhere they come from.
    rules = rules.substr(0, rules.find('\0'));
    name = name.substr(0, name.find('\0'));

    setenv("HOME", "/nonexistent", 1);
    unsetenv("CVSIGNORE");

    uint32_t seen = 0;
    if (check_filter_str(rules.c_str(), template_rule(src.tmpl), src.options, &seen) == 1) {
        filter_list list = {nullptr, nullptr, nullptr, " [fuzz]"};
        parse_filter_str(&list, rules.c_str(), template_rule(src.tmpl), src.options);
        for (int perishable = 0; perishable < 2; perishable++) {
            skip_perishable_rules = perishable;
            match_filter_list(&list, LOGCODE_INFO, name.c_str(), is_dir);
        }
        skip_perishable_rules = 0;
        for (const filter_rule* r = list.head; r; r = r->next) {
            unsigned int len;
            format_rule_prefix(r, r->pattern, 1, &len);
            format_rule_prefix(r, r->pattern, 0, &len);
        }
        clear_rule_list(&list);
        reset_filter_state();
    }

    // The rule text as a wildcard pattern against the name, whole and by path.
    const char* pieces[] = {"top", "/", name.c_str(), nullptr};
    int memo = wildcard_match_core(rules.c_str(), name.c_str(), nullptr);
    bool path_memo = wildcard_match_path(rules.c_str(), pieces, -1);
    wildcard_memo_disabled = 1;
    int plain = wildcard_match_core(rules.c_str(), name.c_str(), nullptr);
    bool path_plain = wildcard_match_path(rules.c_str(), pieces, -1);
    wildcard_memo_disabled = 0;
    if (memo != plain || path_memo != path_plain)
        abort();
    return 0;
}
