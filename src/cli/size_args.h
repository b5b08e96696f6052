// Size arguments of --max-size, --min-size and --bwlimit: a decimal number
// with an optional fraction, an optional unit (b, k, m, g) in powers of 1024,
// or of 1000 when a "b" follows the unit ("kb"; "kib" is 1024 again), and an
// optional "+1" or "-1" adjustment. Sizes are computed in double precision and
// must fit a signed 64-bit integer.
#pragma once

#include <cstdint>

// The size in bytes, or a negative value when the text is invalid. When the
// default unit is 'b' and the text used a power of 1000 or an adjustment, a
// positive size replaces *size_arg by its plain decimal digits (a new heap
// string; the old text is not freed), so that a server gets a byte count.
int64_t parse_size_arg(char** size_arg, char default_unit);
