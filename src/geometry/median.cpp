#include "geometry/median.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnu {

double median(std::span<double> values) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0;
    const std::size_t mid = n / 2;
    // NaN ranks above every number. Moving NaN values behind the numbers
    // first lets the selection compare numbers only (the plain less-than is
    // no strict weak order once NaN takes part); without NaN nothing moves.
    const auto numbers_end =
        std::partition(values.begin(), values.end(), [](double v) { return !std::isnan(v); });
    const auto numbers = static_cast<std::size_t>(numbers_end - values.begin());
    if (mid < numbers) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid),
                         numbers_end, [](double a, double b) { return a < b; });
    }
    if (n % 2 == 1) return values[mid];
    // The first mid positions now hold the mid smallest values, so their
    // maximum is the value of rank mid − 1. NaN values are skipped.
    double lower = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < mid; ++j) {
        lower = values[j] > lower ? values[j] : lower;
    }
    return (values[mid] + lower) * 0.5;
}

}  // namespace tarnu
