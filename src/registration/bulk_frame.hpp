// The frame for clouds whose bounding box is set by a few far points.
//
// The normalised frame divides both clouds by the larger bounding-box
// diagonal and centres each on its centroid. A few points far from the rest
// of a cloud make that diagonal far larger than the cloud's bulk and pull the
// centroid off the bulk: the bulk shrinks to a speck beside the frame's
// origin, its coordinates keep only the digits left after subtracting an
// offset much larger than the bulk, the tolerance becomes a large share of
// the bulk, and the exponential coordinates of a motion pivot about a point
// far from the points that decide it. Such a pair is registered in another
// frame: lengths divided by a power of two near the bulk's size (exact, so the
// points keep the caller's digits) and each cloud centred on its median
// point.
#pragma once

#include <optional>
#include <span>

#include "records/point.hpp"
#include "registration/normalization.hpp"

namespace tarnu {

// The bulk of a cloud: its componentwise median point and the diagonal of
// the box of twice its interquartile ranges (for a uniform box, close to the
// box's own diagonal). Robust to up to a quarter of the points lying
// anywhere.
struct CloudBulk {
    Point3 median;
    double diagonal = 0.0;
};

// Taken from at most BULK_SAMPLE points, every ⌈n / BULK_SAMPLE⌉-th one.
inline constexpr std::size_t BULK_SAMPLE = 32768;
CloudBulk cloud_bulk(std::span<const Point3> cloud);

// A bound from below of cloud_bulk(cloud).diagonal, from counts of the same
// sample in a histogram of each axis: the quartiles lie in bins it can name,
// so the interquartile range is at least the gap between those bins. Far
// cheaper than the order statistics, and close to the diagonal unless a
// quarter of the sample shares a bin with the median; 0 where it shows
// nothing.
double bulk_diagonal_below(std::span<const Point3> cloud);

// A pair is moved to the bulk frame when the larger bounding-box diagonal
// exceeds 2^BULK_RATIO_EXPONENT times the larger bulk diagonal.
inline constexpr int BULK_RATIO_EXPONENT = 10;

// The bulk frame for `norm` (the normalised frame of the same pair), or
// nothing when the normalised frame serves: normalisation off, a bounding box
// no larger than 2^BULK_RATIO_EXPONENT bulks, no bulk of positive finite
// size, or a bulk frame whose coordinates would not stay finite. The
// centroids are kept: the centroid start is defined by them.
std::optional<Normalization> bulk_normalization(std::span<const Point3> source,
                                                std::span<const Point3> target,
                                                const Normalization& norm,
                                                bool normalize);

}  // namespace tarnu
