/*
 * Defines the served module's state with its defaults and restores them on reset; the pointers are
 * overwritten there, not freed.
 */
#include "settings/module_state.h"

int module_id = -1;
char* auth_user = nullptr;
int read_only = 0;
char* module_dir = nullptr;
unsigned int module_dir_len = 0;
char* module_full_path = nullptr;
int sanitize_paths = 0;

void reset_module_state()
{
    module_id = -1;
    auth_user = nullptr;
    read_only = 0;
    module_dir = nullptr;
    module_dir_len = 0;
    module_full_path = nullptr;
    sanitize_paths = 0;
}
