#pragma once

#include <cmath>

namespace sigprocd {

// The stable-mean search of the calibrations: samples go round a ring of `window` slots
// (sample n into slot n modulo the window; the slots start at 0 and a failed sample leaves its
// slot as it was). Once the ring is full, each sample is followed by the mean of the ring and
// the mean absolute deviation from it: a deviation above 0 and within `limit` gives the mean.
// After `maxSamples` samples the mean is given when the deviation is within the limit (0
// included), else 0. A window above 16 (or below 1) gives 0 at once; so does a cancel, looked
// at before each sample. 0 is the failure.
//
// sample(float& slot) takes one sample into the slot; cancelled() is true to stop.
constexpr int kStableMeanMaxWindow = 16;

template <class Sample, class Cancelled>
float stableMean(int window, float limit, int maxSamples, Sample&& sample, Cancelled&& cancelled) {
    if (window < 1 || window > kStableMeanMaxWindow)
        return 0.0f;
    float ring[kStableMeanMaxWindow] = {};
    for (int n = 0; n < maxSamples; ++n) {
        if (cancelled())
            return 0.0f;
        sample(ring[n % window]);
        if (n + 1 < window)
            continue;
        float sum = 0.0f;
        for (int i = 0; i < window; ++i)
            sum += ring[i];
        const float mean = sum / static_cast<float>(window);
        float deviation = 0.0f;
        for (int i = 0; i < window; ++i)
            deviation += std::fabs(ring[i] - mean);
        deviation /= static_cast<float>(window);
        if (deviation != 0.0f && deviation <= limit)
            return mean;
        if (n + 1 == maxSamples)
            return deviation <= limit ? mean : 0.0f;
    }
    return 0.0f;
}

} // namespace sigprocd
