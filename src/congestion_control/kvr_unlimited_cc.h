// The unlimited controller: no window at all, so only the pacer and the
// peer's flow control hold sending back. It keeps no state.
#ifndef KVR_CONGESTION_CONTROL_UNLIMITED_CC_H
#define KVR_CONGESTION_CONTROL_UNLIMITED_CC_H

#include <kavri/kavri.h>

#include <cstdint>

inline constexpr uint64_t KVR_UNLIMITED_CWND = UINT64_MAX;

#endif
