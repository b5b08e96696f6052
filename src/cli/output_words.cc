#include "cli/output_words.h"

int16_t info_levels[COUNT_INFO];
int16_t debug_levels[COUNT_DEBUG];
