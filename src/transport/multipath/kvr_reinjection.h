// Built-in reinjection controllers.
#ifndef KVR_TRANSPORT_MULTIPATH_REINJECTION_H
#define KVR_TRANSPORT_MULTIPATH_REINJECTION_H

#include <kavri/kavri.h>

// Its decision callback answers KVR_FALSE for every packet and mode.
extern const kvr_reinj_ctl_callback_t kvr_dgram_reinj_ctl_cb;

#endif
