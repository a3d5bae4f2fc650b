// A point or a vector in 3-D, and a cloud of points.
#pragma once

namespace tarnu {

// Three f64 in the order x, y, z. A cloud is a contiguous sequence of
// points; the index of a point is its identity everywhere in the core.
struct Point3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

}  // namespace tarnu
