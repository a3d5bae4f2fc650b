#include "registration/point_to_plane.hpp"

#include <cmath>
#include <utility>

#include "geometry/rigid_motion.hpp"
#include "base/small_matrix.hpp"
#include "registration/correspondences.hpp"
#include "registration/point_to_plane_step.hpp"
#include "registration/driver_frame.hpp"
#include "registration/stage_loop.hpp"

namespace tarnu {
namespace {

bool same_point(const Vec6& a, const Vec6& b) {
    for (int k = 0; k < 6; ++k) {
        if (!(a[k] == b[k])) return false;
    }
    return true;
}

template <class Kernel>
class PointToPlaneDriver {
public:
    PointToPlaneDriver(std::span<const Point3> source, std::span<const Point3> target,
                       std::span<const Point3> normals, const KdTree& tree,
                       const RegistrationConfig& config, const Similarity& start)
        : frame_(source, tree, config, start, se3_log(start)),
          tree_normals_(tree_ordered_normals(tree, normals)),
          current_(source.size()),
          spare_(source.size()),
          x_prev_(se3_log(start)),
          g_prev_(x_prev_) {
        correspondences(start, current_);
        frame_.start_schedule(target, normals, current_.residuals);
    }

    RawResult run() {
        run_stages_with<Kernel>(frame_.config, frame_.state, *this);
        for (double& r : current_.residuals) r = std::fabs(r);
        return frame_.finish(std::move(current_.residuals));
    }

    bool iterate(FrameState& st) {
        double e = frame_.energy(current_.residuals);
        if (frame_.config.max_line_search > 0 && !std::isnan(e) && !std::isnan(st.previous_energy) &&
            e >= st.previous_energy) {
            line_search(st, e);
        }
        frame_.update_weights(current_.residuals);
        const Vec6 x = se3_log(st.transform);
        x_prev_ = x;
        const Vec6 delta = point_to_plane_step(frame_.source, current_, frame_.weights, x);
        Vec6 g;
        for (int k = 0; k < 6; ++k) g[k] = x[k] + delta[k];
        Vec6 x_new = g;
        if (frame_.anderson) {
            const std::vector<double>& acc = frame_.accelerator.step(g);
            for (int k = 0; k < 6; ++k) x_new[k] = acc[k];
        }
        const Similarity candidate = se3_exp(x_new);
        if (transform_is_finite(candidate)) st.transform = candidate;
        correspondences(st.transform, current_);
        st.total_iterations += 1;
        st.previous_energy = e;
        g_prev_ = g;
        return true;
    }

    void begin_next_stage(FrameState& st) { frame_.accelerator.reset(se3_log(st.transform)); }

private:
    // Seeded with the matches of the current T, also for a trial into the spare set.
    void correspondences(const Similarity& t, PlaneMatches& into) {
        plane_correspondences(t, frame_.source, frame_.tree, tree_normals_, into, frame_.order, &current_);
    }

    // Backtracking along the previous plain step, x_prev + 2^−k·(g_prev − x_prev).
    void line_search(FrameState& st, double& e) {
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
            correspondences(tt, spare_);
            const double et = frame_.energy(spare_.residuals);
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
            if (trials == frame_.config.max_line_search) break;
        }
        if (adopted) {
            st.transform = adopted_t;
            e = best;
            frame_.accelerator.reset(adopted_x);
        }
    }

    DriverFrame<Kernel> frame_;
    std::vector<Point3> tree_normals_;  // the unit target normals in tree order
    PlaneMatches current_;
    PlaneMatches spare_;
    Vec6 x_prev_;
    Vec6 g_prev_;
};

}  // namespace

RawResult run_point_to_plane(std::span<const Point3> source, std::span<const Point3> target,
                             std::span<const Point3> normals, const KdTree& tree,
                             const RegistrationConfig& config, const Similarity& start) {
    return with_kernel(method_row(config.method).kernel, [&](auto kernel) {
        PointToPlaneDriver<decltype(kernel)> driver(source, target, normals, tree, config, start);
        return driver.run();
    });
}

}  // namespace tarnu
