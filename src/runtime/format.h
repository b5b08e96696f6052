// Bounded formatter: the program's own printf-style formatter.
//
// Writes at most size-1 characters and a NUL, returns the length the whole
// output needs (callers compare it with size to detect truncation), or -1 for
// an invalid format, a result longer than INT_MAX, or memory exhaustion.
// Differences from printf: floats are always fixed-point with at most 9
// fraction digits, a null %s prints "(NULL)", "#" has no effect, %c ignores
// width. Positional arguments ("%2$s") are supported. "l" reads a long and
// "z" a size_t on this platform.
#pragma once

#include <cstdarg>
#include <cstddef>

int bounded_snprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int bounded_vsnprintf(char* buf, size_t size, const char* format, va_list ap);
