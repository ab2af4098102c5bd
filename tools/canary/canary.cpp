// Proves that Wine's sockets are inside the test bench's PC namespace before
// a run starts any other Wine program: the check of bench_guard.h, on its
// own. It connects to 127.0.0.1 only, so run by hand it sends nothing off
// the machine.
#include <stdio.h>

#include "bench_guard.h"

int main(void) {
    char why[256];
    if (!CheckInsideBench(why, sizeof why)) {
        printf("canary failed: %s\n", why);
        return 1;
    }
    printf("canary ok\n");
    return 0;
}
