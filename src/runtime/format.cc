#include "runtime/format.h"

#include <cstdio>

// Temporary: replaced by the program's own formatter.
int bounded_vsnprintf(char* buf, size_t size, const char* format, va_list ap)
{
    return vsnprintf(buf, size, format, ap);
}

int bounded_snprintf(char* buf, size_t size, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = bounded_vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}
