/* Every public header, compiled as strict C11. */
#include <kavri/kavri.h>
#include <kavri/kavri_errno.h>
#include <kavri/kavri_typedef.h>

#include <stdio.h>

int main(void) {
    kvr_usec_t t = 0;
    kvr_int_t r = -KVR_ENOBUF;
    kvr_log_disable(0);
    if (r != -600 || t != 0) {
        return 1;
    }
    printf("kavri %s\n", KAVRI_VERSION_STRING);
    return 0;
}
