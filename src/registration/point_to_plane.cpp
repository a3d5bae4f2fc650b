#include "registration/point_to_plane.hpp"

#include <cmath>
#include <utility>

#include "geometry/rigid_motion.hpp"
#include "geometry/small_matrix.hpp"
#include "parallel/worker_pool.hpp"
#include "records/internal_fault.hpp"
#include "registration/anderson.hpp"
#include "registration/correspondences.hpp"
#include "registration/point_to_plane_step.hpp"
#include "registration/stage_loop.hpp"
#include "registration/target_spacing.hpp"
#include "search/spatial_order.hpp"

namespace tarnu {
namespace {

bool same_point(const Vec6& a, const Vec6& b) {
    for (int k = 0; k < 6; ++k) {
        if (!(a[k] == b[k])) return false;
    }
    return true;
}

class PointToPlaneDriver {
public:
    PointToPlaneDriver(std::span<const Point3> source, std::span<const Point3> target,
                       std::span<const Point3> normals, const KdTree& tree,
                       const RegistrationConfig& config, const Similarity& start)
        : source_(source),
          order_(spatial_order(source)),
          normals_(normals),
          tree_normals_(tree_ordered_normals(tree, normals)),
          tree_(tree),
          config_(config),
          robust_(is_robust(config.method)),
          anderson_(uses_anderson(config.method)),
          current_(source.size()),
          spare_(source.size()),
          weights_(source.size(), 1.0),
          terms_(is_robust(config.method) ? source.size() : 0),
          x_prev_(se3_log(start)),
          g_prev_(x_prev_),
          accelerator_(anderson_window(config), x_prev_) {
        state_.transform = start;
        plane_correspondences(state_.transform, source_, tree_, tree_normals_, current_, order_);
        if (robust_) {
            const double spacing = target_spacing(config.method, target, tree,
                                                  normals, config.nu_neighbors);
            start_nu_schedule(state_, spacing, current_.residuals, config);
        }
        state_.previous = start;
    }

    RawResult run() {
        run_stages(config_, state_, *this);
        for (double& r : current_.residuals) r = std::fabs(r);
        return finish_run(state_, robust_, std::move(current_.residuals), terms_);
    }

    bool iterate(FrameState& st) {
        double e = stage_energy(robust_, current_.residuals, st.c, terms_);
        if (config_.max_line_search > 0 && !std::isnan(e) && !std::isnan(st.previous_energy) &&
            e >= st.previous_energy) {
            line_search(st, e);
        }
        if (robust_) {
            welsch_weights(current_.residuals, st.nu, weights_);
        }
        const Vec6 x = se3_log(st.transform);
        x_prev_ = x;
        const Vec6 delta = point_to_plane_step(source_, current_, weights_, x);
        Vec6 g;
        for (int k = 0; k < 6; ++k) g[k] = x[k] + delta[k];
        Vec6 x_new = g;
        if (anderson_) {
            const std::vector<double>& acc = accelerator_.step(g);
            for (int k = 0; k < 6; ++k) x_new[k] = acc[k];
        }
        const Similarity candidate = se3_exp(x_new);
        if (transform_is_finite(candidate)) st.transform = candidate;
        plane_correspondences(st.transform, source_, tree_, tree_normals_, current_, order_);
        st.total_iterations += 1;
        st.previous_energy = e;
        g_prev_ = g;
        return true;
    }

    void begin_next_stage(FrameState& st) { accelerator_.reset(se3_log(st.transform)); }

private:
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
            plane_correspondences(tt, source_, tree_, tree_normals_, spare_, order_);
            const double et = stage_energy(robust_, spare_.residuals, st.c, terms_);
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
            if (trials == config_.max_line_search) break;
        }
        if (adopted) {
            st.transform = adopted_t;
            e = best;
            accelerator_.reset(adopted_x);
        }
    }

    std::span<const Point3> source_;
    std::vector<std::uint32_t> order_;  // query order of the correspondence passes
    std::span<const Point3> normals_;       // by target index, for the spacing
    std::vector<Point3> tree_normals_;      // the same normals in tree order
    const KdTree& tree_;
    const RegistrationConfig& config_;
    bool robust_;
    bool anderson_;
    PlaneMatches current_;
    PlaneMatches spare_;
    std::vector<double> weights_;
    std::vector<double> terms_;  // per-point energy terms of the robust methods
    Vec6 x_prev_;
    Vec6 g_prev_;
    AndersonAccelerator accelerator_;
    FrameState state_;
};

}  // namespace

RawResult run_point_to_plane(std::span<const Point3> source, std::span<const Point3> target,
                             std::span<const Point3> normals, const KdTree& tree,
                             const RegistrationConfig& config, const Similarity& start) {
    PointToPlaneDriver driver(source, target, normals, tree, config, start);
    return driver.run();
}

}  // namespace tarnu
