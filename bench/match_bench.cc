// Sender CPU of the block matcher for crafted block sums, next to an honest
// delta of the same file.
//
// Usage: match_bench [MiB, default 4] [rounds, default 3] [N...]
//
// First an honest delta of 64 MiB of pseudo-random data against a copy with
// 100 overwrites of 4 KiB and one 1000-byte insertion, and the same data
// against unrelated data (all literal): the figures to compare between
// builds, the matcher's cost on ordinary data. Then the source is a
// zero-filled file. The honest figure is match_sums with the
// block sums a receiver holding the same file sends (the block size chosen
// for the file's length). Each crafted set has N blocks of 700 bytes, every
// one carrying the weak sum of 700 zero bytes (so every position of the
// source is a weak hit) and a strong sum that matches nothing. The default
// N are 1, 1000, 4000 and 20000. Each figure is the best of its rounds of
// process CPU time; the ratio to the honest figure is printed with its
// target. The token stream goes to /dev/null.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "protocol/numbers.h"
#include "runtime/checksum.h"
#include "runtime/filemap.h"
#include "transfer/blocksums.h"
#include "transfer/match.h"

namespace {

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The sums an honest receiver sends for a basis holding data.
std::vector<block_sum> honest_sums(const std::string& data, block_sum_header* h)
{
    choose_block_sizes(h, (int64_t)data.size());
    std::vector<block_sum> blocks((size_t)h->count);
    int64_t off = 0;
    for (auto& b : blocks) {
        b.offset = off;
        b.len = (int32_t)std::min<int64_t>(h->blength, (int64_t)data.size() - off);
        b.sum1 = get_rolling_checksum(data.data() + off, b.len);
        get_checksum2(data.data() + off, b.len, b.sum2);
        off += b.len;
    }
    return blocks;
}

// n blocks of 700 bytes, all with the weak sum of 700 zero bytes and each
// with its own pseudo-random strong sum (main makes sure none is the real one).
std::vector<block_sum> crafted_sums(int32_t n, block_sum_header* h)
{
    std::vector<block_sum> blocks((size_t)n);
    std::string zeros(700, '\0');
    uint32_t weak = get_rolling_checksum(zeros.data(), 700);
    uint32_t x = 99;
    for (int32_t i = 0; i < n; i++) {
        block_sum& b = blocks[(size_t)i];
        b.offset = (int64_t)i * 700;
        b.len = 700;
        b.sum1 = weak;
        for (auto& c : b.sum2) {
            x = x * 1103515245u + 12345u;
            c = (unsigned char)(x >> 16);
        }
    }
    *h = {};
    h->count = n;
    h->blength = 700;
    h->s2length = 16;
    h->rem = 0;
    h->flength = (int64_t)n * 700;
    return blocks;
}

// Best CPU seconds of match_sums over the file with these sums.
double run(int fd, int64_t len, const block_sum_header& head, std::vector<block_sum> blocks, int rounds)
{
    double best = 1e30;
    int out = open("/dev/null", O_WRONLY);
    for (int r = 0; r < rounds; r++) {
        std::vector<block_sum> copy = blocks;
        block_sum_header h = head;
        h.sums = copy.data();
        file_map* map = map_file(fd, len, std::max(3 * h.blength, 262144), h.blength);
        double start = cpu_seconds();
        match_sums(out, &h, map, len);
        best = std::min(best, cpu_seconds() - start);
        release_file_map(map);
    }
    close(out);
    return best;
}

// Seeded pseudo-random bytes.
std::string seeded_bytes(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (size_t j = 0; j < 8 && i + j < n; j++)
            s[i + j] = (char)(x >> (8 * j));
    }
    return s;
}

// A file holding data, unlinked; the descriptor stays open.
int temp_file(const std::string& data)
{
    char path[] = "/tmp/match_bench.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size()) {
        perror("match_bench: temporary file");
        exit(1);
    }
    unlink(path);
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    int64_t mib = argc > 1 ? atoll(argv[1]) : 4;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    std::vector<int32_t> counts;
    for (int i = 3; i < argc; i++)
        counts.push_back(atoi(argv[i]));
    if (counts.empty())
        counts = { 1, 1000, 4000, 20000 };
    if (mib <= 0 || rounds <= 0) {
        fprintf(stderr, "usage: match_bench [MiB] [rounds] [N...]\n");
        return 1;
    }

    {
        const std::string source = seeded_bytes(64 << 20, 1);
        std::string basis = source;
        uint32_t x = 7;
        for (int e = 0; e < 100; e++) {
            x = x * 1103515245u + 12345u;
            size_t at = (size_t)(x % (uint32_t)(basis.size() - 4096));
            std::string noise = seeded_bytes(4096, x);
            basis.replace(at, 4096, noise);
        }
        basis.insert(basis.size() / 2, seeded_bytes(1000, 99));
        block_sum_header head {};
        std::vector<block_sum> blocks = honest_sums(basis, &head);
        int sfd = temp_file(source);
        double t = run(sfd, (int64_t)source.size(), head, blocks, rounds);
        printf("honest delta, 64 MiB of random data with 101 edits (%d blocks of %d): %.4f s\n", head.count,
            head.blength, t);
        // Unrelated data: every position slides and looks its weak sum up.
        std::string other = seeded_bytes(source.size(), 2);
        std::vector<block_sum> unrelated = honest_sums(other, &head);
        t = run(sfd, (int64_t)source.size(), head, unrelated, rounds);
        printf(
            "delta against unrelated data, 64 MiB (%d blocks of %d): %.4f s\n", head.count, head.blength, t);
        close(sfd);
    }

    std::string data((size_t)(mib << 20), '\0');
    int fd = temp_file(data);
    const int64_t len = (int64_t)data.size();

    // Check that no crafted strong sum is the real one.
    unsigned char zero_sum[SUM_LENGTH];
    get_checksum2(data.data(), 700, zero_sum);

    block_sum_header honest_head {};
    std::vector<block_sum> honest = honest_sums(data, &honest_head);
    double base = run(fd, len, honest_head, honest, rounds);
    printf("honest delta, %lld MiB of zeros (%d blocks of %d): %.4f s\n", (long long)mib, honest_head.count,
        honest_head.blength, base);
    for (int32_t n : counts) {
        block_sum_header head {};
        std::vector<block_sum> blocks = crafted_sums(n, &head);
        for (auto& b : blocks)
            if (memcmp(b.sum2, zero_sum, SUM_LENGTH) == 0)
                b.sum2[1] ^= 1;
        double t = run(fd, len, head, blocks, rounds);
        printf("crafted sums, N=%d equal weak sums: %.4f s  ratio %.2f (target <= 10)\n", n, t, t / base);
        fflush(stdout);
    }
    close(fd);
    return 0;
}
