#include "registration/point_to_plane.hpp"

#include <cmath>
#include <utility>

#include "geometry/rigid_motion.hpp"
#include "base/small_matrix.hpp"
#include "registration/correspondences.hpp"
#include "registration/point_to_plane_step.hpp"
#include "registration/kernel.hpp"

namespace tarnu {
namespace {

bool same_point(const Vec6& a, const Vec6& b) {
    for (int k = 0; k < 6; ++k) {
        if (!(a[k] == b[k])) return false;
    }
    return true;
}

}  // namespace

template <class Kernel>
PointToPlaneDriver<Kernel>::PointToPlaneDriver(Frame& frame, const RunInputs& in)
    : accelerator_(anderson_window(in.config), se3_log(in.start)),
      tree_normals_(tree_ordered_normals(in.tree, in.normals)),
      current_(in.source.size()),
      x_prev_(se3_log(in.start)),
      g_prev_(x_prev_) {
    correspondences(frame, in.start, current_, false);
}

template <class Kernel>
bool PointToPlaneDriver<Kernel>::iterate(Frame& frame, Kernel& kernel) {
    RunState& st = frame.state;
    double e = kernel.energy(current_.residuals);
    searched_line_ = false;
    if (frame.config.max_line_search > 0 && !std::isnan(e) && !std::isnan(st.previous_energy) &&
        e >= st.previous_energy) {
        line_search(frame, kernel, e);
        searched_line_ = true;
    }
    kernel.weights(current_.residuals, frame.weights);
    const Vec6 x = se3_log(st.transform);
    x_prev_ = x;
    const Vec6 delta = point_to_plane_step(frame.source, current_, frame.weights, x, frame.tree.points(),
                                           &step_scratch_);
    Vec6 g;
    for (int k = 0; k < 6; ++k) g[k] = x[k] + delta[k];
    Vec6 x_new = g;
    if (uses_anderson(frame.config.method)) {
        const std::vector<double>& acc = accelerator_.step(g);
        for (int k = 0; k < 6; ++k) x_new[k] = acc[k];
    }
    const Similarity candidate = se3_exp(x_new);
    if (transform_is_finite(candidate)) st.transform = candidate;
    // Where this iteration searched along its line, the next one is likely
    // to as well: the matches of the T left behind are kept, since its
    // trials lie between that T and the new one, and the pass leaves memory
    // for them. Elsewhere the pass writes over the matches it starts from,
    // which touches half the memory.
    if (searched_line_) {
        if (previous_.positions.size() != frame.source.size()) previous_ = PlaneMatches(frame.source.size());
        correspondences(frame, st.transform, previous_, true);
        std::swap(current_, previous_);
    } else {
        correspondences(frame, st.transform, current_, false);
    }
    st.total_iterations += 1;
    st.previous_energy = e;
    g_prev_ = g;
    return true;
}

template <class Kernel>
void PointToPlaneDriver<Kernel>::begin_next_stage(Frame& frame) {
    accelerator_.reset(se3_log(frame.state.transform));
}

template <class Kernel>
std::vector<double> PointToPlaneDriver<Kernel>::take_magnitudes() {
    for (double& r : current_.residuals) r = std::fabs(r);
    return std::move(current_.residuals);
}

// From the matches of the current T and of the one before, also for a
// trial into the spare set.
template <class Kernel>
void PointToPlaneDriver<Kernel>::correspondences(const Frame& frame, const Similarity& t, PlaneMatches& into,
                                                 bool always_remember) {
    plane_correspondences(t, frame.source, frame.tree, tree_normals_, into, frame.order, &current_, &previous_,
                          always_remember, frame.queries);
}

// Backtracking along the previous plain step, x_prev + 2^−k·(g_prev − x_prev).
template <class Kernel>
void PointToPlaneDriver<Kernel>::line_search(Frame& frame, Kernel& kernel, double& e) {
    RunState& st = frame.state;
    Vec6 d;
    for (int k = 0; k < 6; ++k) d[k] = g_prev_[k] - x_prev_[k];
    double best = e;
    double alpha = 1.0;
    std::uint64_t trials = 0;
    bool adopted = false;
    Vec6 adopted_x{};
    Similarity adopted_t;
    for (;;) {
        Vec6 xt;
        for (int k = 0; k < 6; ++k) xt[k] = x_prev_[k] + alpha * d[k];
        const Similarity tt = se3_exp(xt);
        if (!transform_is_finite(tt)) break;
        // Made at the first trial: a call that never searches its line
        // does not pay for clearing a third set.
        if (spare_.positions.size() != frame.source.size()) spare_ = PlaneMatches(frame.source.size());
        correspondences(frame, tt, spare_, true);
        const double et = kernel.energy(spare_.residuals);
        trials += 1;
        if (et < best) {
            std::swap(current_, spare_);
            best = et;
            adopted = true;
            adopted_x = xt;
            adopted_t = tt;
            if (et < st.previous_energy) break;
        }
        // Once the step no longer moves x_prev, every later trial is this
        // one again (rounding is monotone, so smaller steps round to
        // x_prev as well) and can never be adopted: stop here.
        if (same_point(xt, x_prev_)) break;
        alpha = alpha * 0.5;
        if (trials == frame.config.max_line_search) break;
    }
    if (adopted) {
        st.transform = adopted_t;
        e = best;
        accelerator_.reset(adopted_x);
    }
}

template class PointToPlaneDriver<NoKernel>;
template class PointToPlaneDriver<WelschKernel>;

}  // namespace tarnu
