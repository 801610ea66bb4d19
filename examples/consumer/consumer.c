/* A minimal C program that links kavri: it builds against the installed
 * headers and library, and proves the exported interface resolves. */
#include <kavri/kavri.h>

#include <stdio.h>

int main(void) {
    kvr_log_disable(1);
    kvr_log_disable(0);
    printf("kavri %s linked: ENOBUF is %d\n", KAVRI_VERSION_STRING, -KVR_ENOBUF);
    return 0;
}
