/* What `vesk --version` prints, from the smallest C program: the floor for
   vesk's start-up. */
#include <stdio.h>

int main(void) { return fputs("vesk " KELV_VERSION "\n", stdout) < 0; }
