// zelbo: makes a destination file tree match a source tree.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("zelbo  version %s\n", ZELBO_VERSION);
        return 0;
    }
    fprintf(stderr, "zelbo: transfers are not built yet; try --version\n");
    return 1;
}
