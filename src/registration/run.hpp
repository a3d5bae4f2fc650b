// One registration run: the set-up, the stages with their budgets and the
// convergence test after every iteration, and the finish, for one driver
// (the iteration body of the method's residual) and one kernel. The entry
// chooses the pair once; run<Driver, Kernel> owns everything from the
// set-up to the finished Registration.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "geometry/bounding_box.hpp"
#include "records/point.hpp"
#include "records/registration_config.hpp"
#include "records/registration_result.hpp"
#include "records/similarity.hpp"
#include "registration/normalization.hpp"
#include "registration/statistics.hpp"
#include "registration/target_spacing.hpp"
#include "search/kdtree.hpp"
#include "search/spatial_order.hpp"

namespace tarnu {

// What a run is given: both clouds in the normalised frame, the unit target
// normals (point-to-plane methods only), the tree over the target, the
// configuration, the start transform in the normalised frame and the
// normalisation that maps the result back.
struct RunInputs {
    std::span<const Point3> source;
    std::span<const Point3> target;
    std::span<const Point3> normals;
    const KdTree& tree;
    const RegistrationConfig& config;
    Similarity start;
    Normalization normalization;
};

// The transform and the counters of a run, read and written by the stage
// loop and the driver.
struct RunState {
    Similarity transform;  // T
    Similarity previous;   // T_prev, read only by the convergence test
    double previous_energy = std::numeric_limits<double>::infinity();  // E_prev
    std::uint64_t total_iterations = 0;
    bool converged = false;
};

// What both drivers share: the source and the order in which its points are
// queried, the tree, the configuration, the weights (all 1.0 unless the
// kernel writes them) and the state.
struct Frame {
    explicit Frame(const RunInputs& in)
        : source(in.source),
          order(spatial_order(in.source)),
          queries(in_order(in.source, order)),
          tree(in.tree),
          config(in.config),
          weights(in.source.size(), 1.0) {
        state.transform = in.start;
        state.previous = in.start;
    }

    std::span<const Point3> source;
    std::vector<std::uint32_t> order;  // query order of the correspondence passes
    std::vector<Point3> queries;       // the source points in that order
    const KdTree& tree;
    const RegistrationConfig& config;
    std::vector<double> weights;
    RunState state;
};

inline constexpr std::uint64_t ROBUST_STAGE_BASE = 7;

// Iteration budget of stage s: max_iterations, and for a method whose stages
// grow at most s + ROBUST_STAGE_BASE.
std::uint64_t stage_budget(const RegistrationConfig& config, std::uint64_t stage);

// Euclidean distance between the 3×4 blocks [s·R | t] of two transforms.
double transform_change(const Similarity& t, const Similarity& prev);

// History slots of the Anderson accelerator. A stage takes at most
// max_iterations steps and every stage change empties the history, so slots
// beyond that count are never filled: capping there gives the same results
// and keeps a huge anderson_m from allocating a history that cannot be used.
inline std::uint64_t anderson_window(const RegistrationConfig& config) {
    return config.anderson_m < config.max_iterations ? config.anderson_m : config.max_iterations;
}

// The stages, down to the last of the kernel's ν schedule. Driver provides
//   bool iterate(Frame&, Kernel&)      one iteration body, ending with the correspondence
//                                      pass at the new T; false when its fit failed
//   void begin_next_stage(Frame&)      the Anderson reset when a new ν stage begins
template <class Kernel, class Driver>
void run_stages(Frame& frame, Kernel& kernel, Driver& driver) {
    RunState& state = frame.state;
    for (std::uint64_t stage = 0;; ++stage) {
        const std::uint64_t budget = stage_budget(frame.config, stage);
        kernel.begin_stage();
        state.converged = false;
        for (std::uint64_t k = 0; k < budget; ++k) {
            if (!driver.iterate(frame, kernel)) break;
            const double change = transform_change(state.transform, state.previous);
            state.previous = state.transform;
            if (frame.config.tolerance > change) {
                state.converged = true;
                break;
            }
        }
        if (!kernel.next_stage(frame.config)) return;
        state.previous_energy = std::numeric_limits<double>::infinity();
        driver.begin_next_stage(frame);
    }
}

// The run up to the raw result in the normalised frame. Driver<Kernel> is
// made from the frame and the inputs (its buffers, its accelerator and the
// correspondence pass at the start) and provides, besides the stage loop's
// two calls,
//   std::span<const double> residuals()   the residuals of the current matches
//   std::vector<double> take_magnitudes() their magnitudes, handed over at the finish
template <template <class> class Driver, class Kernel>
RawResult drive(const RunInputs& in, Kernel& kernel) {
    Frame frame(in);
    Driver<Kernel> driver(frame, in);
    const std::span<const double> at_start = driver.residuals();
    const std::vector<double> start(at_start.begin(), at_start.end());
    kernel.start(
        [&] {
            return target_spacing(in.config.method, in.target, in.tree, in.normals,
                                  in.config.nu_neighbors);
        },
        at_start, in.config);
    run_stages(frame, kernel, driver);

    RawResult raw;
    raw.residuals = driver.take_magnitudes();
    raw.nu = kernel.nu();
    // r·r and (−r)·r do not depend on the sign of r: the energy of the
    // magnitudes is that of the signed residuals.
    raw.energy = kernel.final_energy(raw.residuals);
    // The residuals at the start were formed at the source's coordinates
    // moved by the start translation: the scale of their rounding.
    const Vec3& t0 = in.start.translation;
    const double reach = coordinate_reach(in.source) + max_magnitude(t0[0], t0[1], t0[2]);
    raw.ended_further =
        ended_further(start, raw.residuals, reach, raw.energy, kernel.final_energy(start));
    raw.transform = frame.state.transform;
    raw.iterations = frame.state.total_iterations;
    raw.converged = frame.state.converged;
    return raw;
}

template <template <class> class Driver, class Kernel>
Registration run(const RunInputs& in) {
    Kernel kernel(in.source.size());
    RawResult raw = drive<Driver>(in, kernel);
    return finish_registration(in.normalization, std::move(raw), kernel);
}

}  // namespace tarnu
