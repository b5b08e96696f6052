// Weak stand-ins for what the file-list code uses from the filter and chmod
// modules, replaced at link time by those modules' own definitions. With them
// nothing is excluded and no per-directory rules exist.
#include "filelist/chmod_hook.h"
#include "filter/filter.h"
#include "filter/merge.h"

#define WEAK __attribute__((weak))

WEAK filter_list filter_rules = { nullptr, nullptr, nullptr, "" };
WEAK filter_list daemon_filter_rules = { nullptr, nullptr, nullptr, " [daemon]" };
WEAK int skip_perishable_rules;

WEAK int match_filter_list(filter_list*, int, const char*, int)
{
    return 0;
}
WEAK void change_local_filter_dir(const char*, unsigned int, int)
{
}
WEAK merge_list_snapshot* push_local_filters(const char*, unsigned int)
{
    return nullptr;
}
WEAK void pop_local_filters(merge_list_snapshot*)
{
}

WEAK chmod_rule* chmod_rules;
WEAK int apply_chmod_rules(int mode, const chmod_rule*)
{
    return mode;
}
