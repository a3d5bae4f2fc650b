// Build time and single-nearest query throughput of tarnu's k-d tree beside
// nanoflann (leaf size 16) on the same points and queries.
//
//   bench_kdtree [--quick]
//
// Clouds: a uniform cube and a bumpy, non-symmetric height field, each with
// 100k and 1M points. Queries: as many as points, drawn from the same shape
// (the height-field queries lie slightly off the surface, as the moved source
// points of a registration do). Threaded figures use tarnu's worker pool for
// both libraries; TARNU_NUM_THREADS sets its size.
#include <nanoflann.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "parallel/worker_pool.hpp"
#include "records/point.hpp"
#include "search/kdtree.hpp"

using tarnu::Point3;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best (smallest) wall times of `reps` runs of a and of b, the runs of the
// two interleaved so that a change in the machine's load hits both alike.
std::pair<double, double> best_times(int reps, const std::function<void()>& a,
                                     const std::function<void()>& b) {
    double best_a = 1e300, best_b = 1e300;
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        a();
        best_a = std::min(best_a, seconds_since(t0));
        t0 = Clock::now();
        b();
        best_b = std::min(best_b, seconds_since(t0));
    }
    return {best_a, best_b};
}

double height(double x, double y) {
    return 0.15 * std::sin(3.1 * x + 0.4) * std::cos(2.3 * y - 0.7) + 0.08 * std::sin(7.3 * x * y) +
           0.05 * x * x - 0.03 * y + 0.02 * std::cos(11.0 * y + 3.0 * x);
}

struct Dataset {
    std::string name;
    std::vector<Point3> points;
    std::vector<Point3> queries;
};

Dataset make_cube(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Dataset d{"cube", {}, {}};
    d.points.resize(n);
    d.queries.resize(n);
    for (auto& p : d.points) p = Point3{u(rng), u(rng), u(rng)};
    for (auto& q : d.queries) q = Point3{u(rng), u(rng), u(rng)};
    return d;
}

Dataset make_surface(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.002);
    Dataset d{"surface", {}, {}};
    d.points.resize(n);
    d.queries.resize(n);
    for (auto& p : d.points) {
        const double x = u(rng), y = 0.8 * u(rng);
        p = Point3{x, y, height(x, y)};
    }
    for (auto& q : d.queries) {
        const double x = u(rng), y = 0.8 * u(rng);
        q = Point3{x + noise(rng), y + noise(rng), height(x, y) + noise(rng)};
    }
    return d;
}

// The dataset interface nanoflann reads points through.
struct NanoCloud {
    const std::vector<Point3>* pts;
    std::size_t kdtree_get_point_count() const { return pts->size(); }
    double kdtree_get_pt(std::size_t i, std::size_t dim) const {
        const Point3& p = (*pts)[i];
        return dim == 0 ? p.x : (dim == 1 ? p.y : p.z);
    }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        return false;
    }
};

using NanoIndex =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, NanoCloud>, NanoCloud,
                                        3, std::uint32_t>;

struct Row {
    std::string name;
    std::size_t n;
    double build_tarnu, build_nano;
    double q1_tarnu, q1_nano;  // queries per second, one thread
    double qt_tarnu, qt_nano;  // queries per second, the pool
    std::size_t mismatches;
};

Row run(const Dataset& d, int build_reps, int query_reps) {
    const std::size_t n = d.points.size();
    const std::size_t nq = d.queries.size();
    NanoCloud nc{&d.points};

    Row row{d.name, n, 0, 0, 0, 0, 0, 0, 0};
    std::tie(row.build_tarnu, row.build_nano) = best_times(
        build_reps,
        [&] {
            tarnu::KdTree tree{std::span<const Point3>(d.points)};
            if (tree.size() != n) std::abort();
        },
        [&] {
            // The constructor builds the index.
            NanoIndex index(3, nc, nanoflann::KDTreeSingleIndexAdaptorParams(16));
        });

    const tarnu::KdTree tree{std::span<const Point3>(d.points)};
    const NanoIndex index(3, nc, nanoflann::KDTreeSingleIndexAdaptorParams(16));

    std::vector<double> dist_tarnu(nq), dist_nano(nq);

    auto tarnu_query = [&](std::size_t i) { dist_tarnu[i] = tree.nearest(d.queries[i]).sq_dist; };
    auto nano_query = [&](std::size_t i) {
        const double q[3] = {d.queries[i].x, d.queries[i].y, d.queries[i].z};
        std::uint32_t idx = 0;
        double dist = 0.0;
        nanoflann::KNNResultSet<double, std::uint32_t> rs(1);
        rs.init(&idx, &dist);
        index.findNeighbors(rs, q, nanoflann::SearchParams());
        dist_nano[i] = dist;
    };

    const auto [t1_tarnu, t1_nano] = best_times(
        query_reps, [&] { for (std::size_t i = 0; i < nq; ++i) tarnu_query(i); },
        [&] { for (std::size_t i = 0; i < nq; ++i) nano_query(i); });
    const auto [tt_tarnu, tt_nano] =
        best_times(query_reps, [&] { tarnu::parallel_for(nq, tarnu::QUERY_GRAIN, tarnu_query); },
                   [&] { tarnu::parallel_for(nq, tarnu::QUERY_GRAIN, nano_query); });

    row.q1_tarnu = static_cast<double>(nq) / t1_tarnu;
    row.q1_nano = static_cast<double>(nq) / t1_nano;
    row.qt_tarnu = static_cast<double>(nq) / tt_tarnu;
    row.qt_nano = static_cast<double>(nq) / tt_nano;

    // Both searches are exact; the squared distances should agree.
    for (std::size_t i = 0; i < nq; ++i) row.mismatches += dist_tarnu[i] != dist_nano[i];
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::vector<std::size_t> sizes = quick ? std::vector<std::size_t>{100000}
                                                 : std::vector<std::size_t>{100000, 1000000};
    const std::size_t workers = tarnu::worker_count();

    std::vector<Row> rows;
    for (std::size_t n : sizes) {
        const int build_reps = n <= 100000 ? 9 : 4;
        const int query_reps = n <= 100000 ? 5 : 3;
        rows.push_back(run(make_cube(n, 17 + n), build_reps, query_reps));
        rows.push_back(run(make_surface(n, 29 + n), build_reps, query_reps));
    }

    std::printf("k-d tree: tarnu vs nanoflann (leaf size 16), %zu pool workers\n", workers);
    std::printf("build in ms (best run); queries in millions per second; ratio = tarnu/nanoflann\n\n");
    std::printf("%-8s %8s | %8s %8s %6s | %7s %7s %6s | %7s %7s %6s | %s\n", "cloud", "points",
                "build t", "build n", "ratio", "q1 t", "q1 n", "ratio", "qT t", "qT n", "ratio",
                "dist mismatches");
    for (const Row& r : rows) {
        std::printf(
            "%-8s %8zu | %8.2f %8.2f %6.3f | %7.3f %7.3f %6.3f | %7.3f %7.3f %6.3f | %zu\n",
            r.name.c_str(), r.n, r.build_tarnu * 1e3, r.build_nano * 1e3,
            r.build_tarnu / r.build_nano, r.q1_tarnu * 1e-6, r.q1_nano * 1e-6,
            r.q1_tarnu / r.q1_nano, r.qt_tarnu * 1e-6, r.qt_nano * 1e-6, r.qt_tarnu / r.qt_nano,
            r.mismatches);
    }
    std::printf("\ngoals: build ratio <= 1.2; q1 ratio >= 1\n");
    return 0;
}
