// zelbo: makes a destination file tree match a source tree.
#include "cli/startup.h"

int main(int argc, char** argv)
{
    return startup_main(argc, argv);
}
