// Throughput of the strong digests on 8 KiB blocks, next to OpenSSL's figures
// measured in the same run, and of the rolling sum over a buffer.
//
// Usage: checksum_bench [seconds per measurement, default 1] [rounds, default 3]
// Each figure is the best of its rounds; ours and OpenSSL's alternate.
// OpenSSL is run through the shell when an "openssl" program is on the PATH.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/checksum.h"
#include "runtime/format.h"
#include "runtime/md4.h"
#include "runtime/md5.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"

namespace {

constexpr size_t BLOCK = 8192;

double now_seconds()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

std::vector<unsigned char> make_data(size_t len)
{
    std::vector<unsigned char> data(len);
    uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245 + 12345;
        b = (unsigned char)(x >> 16);
    }
    return data;
}

volatile unsigned sink;

// Bytes per second of fn(block) run repeatedly for about `seconds`.
template <typename Fn> double measure(const unsigned char* block, size_t len, double seconds, Fn fn)
{
    size_t rounds = 64;
    double elapsed = 0;
    size_t done = 0;
    double begin = now_seconds();
    while (elapsed < seconds) {
        for (size_t i = 0; i < rounds; i++)
            fn(block, len);
        done += rounds;
        elapsed = now_seconds() - begin;
        if (rounds < (1u << 20))
            rounds *= 2;
    }
    return (double)done * (double)len / elapsed;
}

// OpenSSL's figure for `algo` on 8 KiB blocks in bytes per second, 0 when
// openssl is missing or its output is not understood.
double openssl_speed(const char* args, const char* algo, int seconds)
{
    if (system("command -v openssl >/dev/null 2>&1") != 0)
        return 0;
    char cmd[256];
    bounded_snprintf(
        cmd, sizeof cmd, "openssl speed -seconds %d -bytes %zu %s 2>/dev/null", seconds, BLOCK, args);
    FILE* f = popen(cmd, "r");
    if (!f)
        return 0;
    char line[512];
    double result = 0;
    size_t algo_len = strlen(algo);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, algo, algo_len) == 0 && (line[algo_len] == ' ' || line[algo_len] == '\t')) {
            double k = strtod(line + algo_len, nullptr);
            if (k > 0)
                result = k * 1000.0;
        }
    }
    pclose(f);
    return result;
}

void report(const char* name, double ours, double theirs)
{
    std::printf("%-28s %10.1f MB/s", name, ours / 1e6);
    if (theirs > 0)
        std::printf("   openssl %10.1f MB/s   ratio %5.1f%%", theirs / 1e6, 100.0 * ours / theirs);
    else
        std::printf("   (openssl figure not available)");
    std::printf("\n");
}

// Measures ours and OpenSSL's figure alternately, `rounds` times, and keeps
// the best of each, so that a burst of load on a shared machine does not
// decide the ratio.
template <typename Fn>
void compare(const char* name, const unsigned char* block, double seconds, int rounds,
    const char* openssl_args, const char* algo, Fn fn)
{
    double ours = 0, theirs = 0;
    int whole_seconds = seconds < 1 ? 1 : (int)seconds;
    for (int r = 0; r < rounds; r++) {
        ours = std::max(ours, measure(block, BLOCK, seconds, fn));
        theirs = std::max(theirs, openssl_speed(openssl_args, algo, whole_seconds));
    }
    report(name, ours, theirs);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    if (seconds <= 0)
        seconds = 1.0;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    if (rounds < 1)
        rounds = 1;

    std::vector<unsigned char> block = make_data(BLOCK);
    const char* md5_args = "-evp md5";
    const char* md4_args = "-provider legacy -provider default -evp md4";

    compare("MD5, 8 KiB blocks", block.data(), seconds, rounds, md5_args, "md5",
        [](const unsigned char* p, size_t n) {
            md5_context ctx;
            unsigned char out[16];
            md5_init(&ctx);
            md5_feed(&ctx, p, n);
            md5_digest(&ctx, out);
            sink = out[0];
        });

    protocol_version = 29;
    compare("MD4, 8 KiB blocks", block.data(), seconds, rounds, md4_args, "md4",
        [](const unsigned char* p, size_t n) {
            md4_context ctx;
            unsigned char out[16];
            md4_init(&ctx);
            md4_feed(&ctx, p, n);
            md4_feed(&ctx, nullptr, 0);
            md4_digest(&ctx, out);
            sink = out[0];
        });

    // The block sums as the transfer computes them (seeded).
    checksum_seed = 0x5eed;
    protocol_version = 31;
    compare("get_checksum2, protocol 31", block.data(), seconds, rounds, md5_args, "md5",
        [](const unsigned char* p, size_t n) {
            unsigned char out[16];
            get_checksum2(p, (int32_t)n, out);
            sink = out[0];
        });
    protocol_version = 29;
    compare("get_checksum2, protocol 29", block.data(), seconds, rounds, md4_args, "md4",
        [](const unsigned char* p, size_t n) {
            unsigned char out[16];
            get_checksum2(p, (int32_t)n, out);
            sink = out[0];
        });
    protocol_version = PROTOCOL_VERSION;

    constexpr size_t ROLL_BUF = 4 << 20;
    std::vector<unsigned char> buf = make_data(ROLL_BUF);
    double roll = 0, roll_block = 0;
    for (int r = 0; r < rounds; r++) {
        roll = std::max(roll, measure(buf.data(), ROLL_BUF, seconds, [](const unsigned char* p, size_t n) {
            sink = get_rolling_checksum(p, (int32_t)n);
        }));
        roll_block = std::max(roll_block,
            measure(buf.data(), 700, seconds,
                [](const unsigned char* p, size_t n) { sink = get_rolling_checksum(p, (int32_t)n); }));
    }
    std::printf("%-28s %10.2f GB/s   (target 2 GB/s)\n", "rolling sum, 4 MiB buffer", roll / 1e9);
    std::printf("%-28s %10.2f GB/s\n", "rolling sum, 700-byte block", roll_block / 1e9);
    return 0;
}
