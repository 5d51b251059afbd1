// Round-trip smoothing shared by the protocols that time their own
// acknowledgements (TCP, LAPB): a gain of 1/8 on the mean and 1/4 on the
// mean deviation, in integer milliseconds, rounded.
#ifndef KROV_KERNEL_RTT_H
#define KROV_KERNEL_RTT_H

#include <cstdint>

// Folds one measurement rtt (ms) into *srtt and *mdev (ms). 64-bit
// intermediates, so large estimates cannot overflow.
inline void rtt_smooth(int32_t *srtt, int32_t *mdev, int32_t rtt) {
    const int64_t old = *srtt;
    const int64_t abserr = rtt > old ? rtt - old : old - rtt;
    *srtt = static_cast<int32_t>((7 * old + rtt + 4) >> 3);
    *mdev = static_cast<int32_t>((3 * static_cast<int64_t>(*mdev) + abserr + 2) >> 2);
}

#endif
