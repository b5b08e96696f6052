#include "runtime/text.h"

#include <cstdio>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

// Temporary minimal versions; replaced by the full helpers.
char number_separator = ',';

int sleep_ms(int ms)
{
    usleep(ms * 1000);
    return 1;
}

const char* format_timestamp(time_t t)
{
    static char buf[200];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

void time_of_day(int64_t* sec, int64_t* usec)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = tv.tv_sec;
    *usec = tv.tv_usec;
}

const char* format_big_int(int64_t num, int, const char*)
{
    static char bufs[4][128];
    static int n;
    n = (n + 1) % 4;
    snprintf(bufs[n], sizeof bufs[n], "%lld", (long long)num);
    return bufs[n];
}

size_t strlcpy(char* dst, const char* src, size_t size)
{
    size_t len = strlen(src);
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t strlcat(char* dst, const char* src, size_t size)
{
    size_t d = strnlen(dst, size);
    if (d == size)
        return d + strlen(src);
    return d + strlcpy(dst + d, src, size - d);
}
