// Cost of mapping many distinct owners on a receiving side: each id is mapped
// once (through a map rule list), then every entry of a list looks its id up
// again, as the rewrite after a non-incremental list does. Figures per id
// for growing counts show whether the cost stays linear.
//
// Usage: idmap_bench [largest count, default 200000]
// Prints, per count: ns per id without names (rules and look-ups only), and
// ns per id with a received name that the system database does not know (one
// database look-up each), and the ratio of the largest count's figure to the
// smallest's (about 1 when the cost is linear).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filelist/uidlist.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"

namespace {

double now_seconds()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// ns per id: n distinct ids mapped, then 4 look-ups of each as entries.
double map_ids(uint32_t n, bool named)
{
    reset_id_lists();
    am_root = 1;
    parse_id_map_option("1-99:daemon,bench-*:12345", true);
    std::vector<std::string> names;
    if (named) {
        names.reserve(n);
        for (uint32_t i = 0; i < n; i++)
            names.push_back("no-such-user-" + std::to_string(i));
    }
    double start = now_seconds();
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t id = 1000000 + i;
        if (named)
            sum += map_received_id(true, id, names[i].c_str())->mapped_id;
        else
            sum += map_uid(id);
    }
    for (int round = 0; round < 4; round++) {
        for (uint32_t i = 0; i < n; i++)
            sum += map_uid(1000000 + (i * 7919u) % n);
    }
    double t = now_seconds() - start;
    if (sum == 0)
        printf("(unexpected sum)\n");
    return t * 1e9 / n;
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t largest = argc > 1 ? (uint32_t)strtoul(argv[1], nullptr, 10) : 200000;
    if (largest < 16)
        largest = 16;
    protocol_version = 31;
    for (bool named : { false, true }) {
        printf("%s\n", named ? "ids with unknown names (one database look-up each):"
                             : "ids without names:");
        double first = 0, last = 0;
        for (uint32_t n = largest / 16; n <= largest; n *= 2) {
            double ns = map_ids(n, named);
            printf("  %8u ids: %10.1f ns per id\n", n, ns);
            if (!first)
                first = ns;
            last = ns;
        }
        printf("  ratio largest/smallest per id: %.2f\n", last / first);
    }
    reset_id_lists();
    return 0;
}
