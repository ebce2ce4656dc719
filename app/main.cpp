#include <stdio.h>

int main() {
    fprintf(stderr, "helixport-updater: the command line is not available yet\n");
    return 1;
}
