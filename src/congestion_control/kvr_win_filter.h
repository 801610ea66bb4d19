// Windowed running maximum / minimum over three samples (best, second and
// third best with their times), the estimator the rate-based controllers keep
// their bandwidth and RTT bounds in. Times are whatever the caller counts in:
// microseconds or round trips.
#ifndef KVR_CONGESTION_CONTROL_WIN_FILTER_H
#define KVR_CONGESTION_CONTROL_WIN_FILTER_H

#include <cstdint>

struct kvr_win_sample {
    uint64_t t;
    uint64_t val;
};

struct kvr_win_filter_t {
    kvr_win_sample s[3];
};

inline uint64_t kvr_win_filter_reset(kvr_win_filter_t *w, uint64_t t, uint64_t val) {
    w->s[0] = w->s[1] = w->s[2] = kvr_win_sample{t, val};
    return val;
}

namespace kvr_win_filter_detail {

// Ages the samples once the best has left the window, and refreshes the
// second and third so the filter never holds only one old value.
inline uint64_t subwin_update(kvr_win_filter_t *w, uint64_t win, const kvr_win_sample &val) {
    // Taken modulo 2^32, so a time counter that wrapped still ages samples.
    const uint32_t dt = static_cast<uint32_t>(val.t - w->s[0].t);
    if (dt > win) {
        w->s[0] = w->s[1];
        w->s[1] = w->s[2];
        w->s[2] = val;
        if (static_cast<uint32_t>(val.t - w->s[0].t) > win) {
            w->s[0] = w->s[1];
            w->s[1] = w->s[2];
            w->s[2] = val;
        }
    } else if (w->s[1].t == w->s[0].t && dt > win / 4) {
        w->s[2] = w->s[1] = val;
    } else if (w->s[2].t == w->s[1].t && dt > win / 2) {
        w->s[2] = val;
    }
    return w->s[0].val;
}

// better(a, b): a is at least as good as b.
template <typename Better>
inline uint64_t running(kvr_win_filter_t *w, uint64_t win, uint64_t t, uint64_t nval, Better better) {
    const kvr_win_sample val{t, nval};
    // A new best, or nothing left inside the window: start over.
    if (better(nval, w->s[0].val) || val.t - w->s[2].t > win) {
        return kvr_win_filter_reset(w, t, nval);
    }
    if (better(nval, w->s[1].val)) {
        w->s[2] = w->s[1] = val;
    } else if (better(nval, w->s[2].val)) {
        w->s[2] = val;
    }
    return subwin_update(w, win, val);
}

}  // namespace kvr_win_filter_detail

inline uint64_t kvr_win_filter_max(kvr_win_filter_t *w, uint64_t win, uint64_t t, uint64_t nval) {
    return kvr_win_filter_detail::running(w, win, t, nval, [](uint64_t a, uint64_t b) { return a >= b; });
}

inline uint64_t kvr_win_filter_min(kvr_win_filter_t *w, uint64_t win, uint64_t t, uint64_t nval) {
    return kvr_win_filter_detail::running(w, win, t, nval, [](uint64_t a, uint64_t b) { return a <= b; });
}

#endif
