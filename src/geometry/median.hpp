// The median of a list of numbers.
#pragma once

#include <span>

namespace tarnu {

// Median by in-place selection: the middle value, or the mean of the two
// middle values for an even count; NaN values rank above every number; 0.0
// for an empty sequence.
double median(std::span<double> values);

}  // namespace tarnu
