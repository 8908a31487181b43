// Another user's racer for the board's attack scenarios: re-makes each name
// given as a link to TARGET in a tight loop (as soon as the name is free),
// until it is killed. Prints "ready" once the loop runs. Runs only inside
// the simulated board.
//
//   name_racer TARGET NAME...
#include <unistd.h>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: name_racer TARGET NAME...\n");
        return 2;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        for (int i = 2; i < argc; ++i) {
            (void)symlink(argv[1], argv[i]);
        }
    }
}
