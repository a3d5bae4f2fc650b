// The point-to-plane driver ("point_to_plane", "robust_point_to_plane") and
// its backtracking line search.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "records/point.hpp"
#include "records/registration_config.hpp"
#include "records/registration_result.hpp"
#include "records/similarity.hpp"
#include "base/small_matrix.hpp"
#include "registration/anderson.hpp"
#include "registration/correspondences.hpp"
#include "registration/point_to_plane_step.hpp"
#include "registration/run.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

// The iteration body of "point_to_plane" and "robust_point_to_plane": the
// energy, the line search when it did not drop, the kernel's weights, the
// Gauss-Newton step with its Anderson extrapolation (robust method) and the
// correspondence pass at the new transform. Made for NoKernel and
// WelschKernel.
template <class Kernel>
class PointToPlaneDriver {
public:
    // Its match sets (more once a line search has run), accelerator
    // and line-search memory, and the correspondences of the start.
    PointToPlaneDriver(Frame& frame, const RunInputs& in);

    std::span<const double> residuals() const { return current_.residuals; }
    bool iterate(Frame& frame, Kernel& kernel);
    void begin_next_stage(Frame& frame);
    // The signed plane offsets, turned into magnitudes in place.
    std::vector<double> take_magnitudes();

private:
    // always_remember: the pass leaves memory whatever its step (see
    // plane_correspondences).
    void correspondences(const Frame& frame, const Similarity& t, PlaneMatches& into, bool always_remember);
    void line_search(Frame& frame, Kernel& kernel, double& e);

    AndersonAccelerator accelerator_;   // six parameters
    std::vector<Point3> tree_normals_;  // the unit target normals in tree order
    PlaneMatches current_;              // the matches of T
    PlaneMatches previous_;             // the matches of a T before (empty until a line search)
    PlaneMatches spare_;                // the line search's trials (empty until the first)
    Vec6 x_prev_;                       // se3_log of T when the last step was taken
    Vec6 g_prev_;                       // that step's plain target
    StepScratch step_scratch_;          // the step's rows, allocated once
    bool searched_line_ = false;        // whether the last iteration ran line-search trials
};

}  // namespace tarnu
