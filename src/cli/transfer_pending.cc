// Temporary stand-in for a piece another module is building: one daemon
// parameter. Its owner's module replaces it.
#include "settings/params.h"

int module_write_only(int)
{
    return 0;
}
