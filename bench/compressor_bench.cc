// Compression throughput of the compressor against the system zlib's deflate
// on the same data in the same run, at the default level (or the level given
// as the first argument): a source tree read file by file (default
// /usr/include, or the second argument) and pseudo-random data. Input goes in
// 32 KiB pieces with a sync flush every 256 KiB, as the token stream feeds it.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "transfer/compressor.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t TREE_LIMIT = 48u << 20;

// Appends the regular files below dir in name order, like a tar of the tree.
void collect_tree(const std::string& dir, bytes& out)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (out.size() >= TREE_LIMIT)
            return;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            collect_tree(path, out);
        } else if (S_ISREG(st.st_mode)) {
            FILE* f = fopen(path.c_str(), "rb");
            if (!f)
                continue;
            // A 512-byte header per file, as in a tar archive.
            bytes header(512, 0);
            memcpy(header.data(), path.c_str(), std::min<size_t>(path.size(), 100));
            out.insert(out.end(), header.begin(), header.end());
            uint8_t buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                out.insert(out.end(), buf, buf + n);
            fclose(f);
            out.resize((out.size() + 511) / 512 * 512, 0);
        }
    }
}

bytes pseudo_random_data(size_t n)
{
    bytes out(n);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (auto& b : out) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        b = (uint8_t)((x * 2685821657736338717ULL) >> 56);
    }
    return out;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Runs one whole compression with either implementation; returns output size.
template <typename stream, typename deflate_fn>
size_t compress_all(stream& s, deflate_fn fn, const bytes& data, bytes& out)
{
    size_t total = 0;
    size_t pos = 0;
    while (true) {
        size_t n = std::min<size_t>(32768, data.size() - pos);
        int flush
            = pos + n == data.size() ? Z_FINISH : ((pos + n) % (256 * 1024) == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        s.next_in = (decltype(s.next_in))(data.data() + pos);
        s.avail_in = (unsigned)n;
        pos += n;
        int r;
        do {
            s.next_out = out.data();
            s.avail_out = (unsigned)out.size();
            r = fn(&s, flush);
            total += out.size() - s.avail_out;
        } while (r == Z_OK && (s.avail_out == 0 || s.avail_in != 0));
        if (flush == Z_FINISH || r != Z_OK)
            break;
    }
    return total;
}

void run(const char* name, const bytes& data, int level)
{
    bytes out(1 << 16);
    double best_ours = 1e30;
    double best_zlib = 1e30;
    size_t ours_size = 0;
    size_t zlib_size = 0;
    for (int round = 0; round < 3; round++) {
        z_stream z {};
        deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        double t0 = now();
        zlib_size = compress_all(
            z, [](z_stream* s, int f) { return deflate(s, f); }, data, out);
        best_zlib = std::min(best_zlib, now() - t0);
        deflateEnd(&z);

        deflate_stream d {};
        deflateInit2_(&d, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, COMPRESSOR_VERSION, (int)sizeof d);
        t0 = now();
        ours_size = compress_all(
            d, [](deflate_stream* s, int f) { return deflate(s, f); }, data, out);
        best_ours = std::min(best_ours, now() - t0);
        deflateEnd(&d);
    }
    double mb = (double)data.size() / 1e6;
    printf("%-8s %7.1f MB  level %d\n", name, mb, level);
    printf("  zlib        %8.1f MB/s  %10zu bytes out\n", mb / best_zlib, zlib_size);
    printf("  compressor  %8.1f MB/s  %10zu bytes out  (%.1f%% of zlib's time)\n", mb / best_ours, ours_size,
        100.0 * best_ours / best_zlib);
}

} // namespace

int main(int argc, char** argv)
{
    int level = argc > 1 ? atoi(argv[1]) : 6;
    std::string tree = argc > 2 ? argv[2] : "/usr/include";
    bytes source;
    collect_tree(tree, source);
    if (source.empty()) {
        fprintf(stderr, "no files under %s\n", tree.c_str());
        return 1;
    }
    run("tree", source, level);
    run("random", pseudo_random_data(16u << 20), level);
    return 0;
}
