// Weak stand-ins for what the file-list code uses from the chmod module,
// replaced at link time by that module's own definitions.
#include "filelist/chmod_hook.h"

#define WEAK __attribute__((weak))

WEAK chmod_rule* chmod_rules;
WEAK int apply_chmod_rules(int mode, const chmod_rule*)
{
    return mode;
}
