// Built-in path schedulers. They keep no state of their own.
#ifndef KVR_TRANSPORT_SCHEDULER_H
#define KVR_TRANSPORT_SCHEDULER_H

#include <kavri/kavri.h>

extern const kvr_scheduler_callback_t kvr_minrtt_scheduler_cb;
extern const kvr_scheduler_callback_t kvr_rap_scheduler_cb;

#endif
