// Wall time of the steps a registration call is made of, on one small pair,
// at the worker count of this process (TARNU_NUM_THREADS): the serial
// per-call steps (checks, normalisation, tree build, query order, target
// spacing), one of each per-iteration pass, a pass that does nothing (the
// pool's hand-off alone) and the per-piece scratch of a k-nearest pass.
// Together with the pass counts of a call it tells where a small call's
// time goes.
//
//   TARNU_NUM_THREADS=8 bench_steps [--points N] [--budget SECONDS]
//   bench_steps --call METHOD [--points N] [--calls K]   # K whole calls only (for perf, gdb)
//   bench_steps_timed --call METHOD --calls K             # the same, with every pool pass timed
//   ... --pair PAIR.bin [--iterations N] [--max-line-search N]
//       the pair of a file written by bench_search.py instead of the height
//       field (target normals by estimate_normals, k = 30)
//
// bench_steps_timed is this program linked with pass_timer.cpp, which wraps
// tarnu::run_parallel at link time: after the calls it prints, per place a
// pass is started from, the passes per call, their wall time on the calling
// thread, the run time of their pieces and the hand-off and wait that
// remain, and the wall time of the call outside every pass.
//
// The pair is the height field of bench_scaling.py (two independent samples,
// the source moved by 8° about a skew axis and 0.02), built with the
// generators of the C++ tests. Each figure is the best and the median of
// repeated runs until the budget (default 0.5 s) per line is spent, with the
// 10th and 90th percentiles: on a pass that waits for the pool the spread
// tells a caller that caught the end while polling from one that slept.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../tests/cpp/clouds.hpp"
#include "registration/kernel.hpp"
#include "search/kdtree.hpp"
#include "registration/normalization.hpp"
#include "registration/bulk_frame.hpp"
#include "normals/normal_estimation.hpp"
#include "registration/correspondences.hpp"
#include "method_defaults.hpp"
#include "registration/point_to_plane.hpp"
#include "geometry/bounding_box.hpp"
#include "registration/point_to_plane_step.hpp"
#include "registration/point_to_point.hpp"
#include "registration/entry.hpp"
#include "geometry/rigid_motion.hpp"
#include "search/spatial_order.hpp"
#include "registration/target_spacing.hpp"
#include "registration/input_checks.hpp"
#include "parallel/worker_pool.hpp"
#ifdef TARNU_PASS_TIMER
#include "pass_timer.hpp"
#endif

using tarnu::Method;
using tarnu::Point3;

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    double best = 0.0;
    double p10 = 0.0;
    double median = 0.0;
    double p90 = 0.0;
    std::size_t reps = 0;
};

Timing time_it(double budget, const std::function<void()>& fn) {
    std::vector<double> t;
    double spent = 0.0;
    while (t.size() < 5 || (spent < budget && t.size() < 100000)) {
        const auto t0 = Clock::now();
        fn();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        t.push_back(s);
        spent += s;
    }
    std::sort(t.begin(), t.end());
    return {t.front(), t[t.size() / 10], t[t.size() / 2], t[t.size() * 9 / 10], t.size()};
}

long g_iterations = 10;
long g_max_line_search = -1;  // the method's default

// The method's defaults with 10 iterations (per ν stage; --iterations) and no
// early stop.
tarnu::RegistrationConfig config_for(Method m) {
    tarnu::RegistrationConfig c = tarnu::default_config(m);
    c.max_iterations = static_cast<std::uint64_t>(g_iterations);
    c.tolerance = 0.0;
    if (g_max_line_search >= 0) c.max_line_search = static_cast<std::uint64_t>(g_max_line_search);
    return c;
}

// A pair file of bench_search.py: "TARNUPR1", two u64 counts, the points.
bool read_pair(const std::string& path, std::vector<Point3>& source, std::vector<Point3>& target) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char magic[8];
    std::uint64_t ns = 0, nt = 0;
    bool ok = std::fread(magic, 1, 8, f) == 8 && std::memcmp(magic, "TARNUPR1", 8) == 0 &&
              std::fread(&ns, 8, 1, f) == 1 && std::fread(&nt, 8, 1, f) == 1;
    if (ok) {
        source.resize(ns);
        target.resize(nt);
        ok = std::fread(source.data(), sizeof(Point3), ns, f) == ns && std::fread(target.data(), sizeof(Point3), nt, f) == nt;
    }
    std::fclose(f);
    return ok;
}

std::optional<Method> method_by_name(const std::string& s) {
    for (Method m : {Method::Icp, Method::FastIcp, Method::RobustIcp, Method::PointToPlane,
                     Method::RobustPointToPlane}) {
        if (tarnu::method_row(m).name == s) return m;
    }
    return std::nullopt;
}

volatile double g_sink = 0.0;

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 2000;
    double budget = 0.5;
    std::optional<std::string> call;
    long calls = 1;
    std::optional<std::string> pair_file;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--points") == 0 && i + 1 < argc) {
            n = static_cast<std::size_t>(std::atoll(argv[++i]));
        } else if (std::strcmp(argv[i], "--budget") == 0 && i + 1 < argc) {
            budget = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--call") == 0 && i + 1 < argc) {
            call = argv[++i];
        } else if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            calls = std::atol(argv[++i]);
        } else if (std::strcmp(argv[i], "--pair") == 0 && i + 1 < argc) {
            pair_file = argv[++i];
        } else if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            g_iterations = std::atol(argv[++i]);
        } else if (std::strcmp(argv[i], "--max-line-search") == 0 && i + 1 < argc) {
            g_max_line_search = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--points N] [--budget SECONDS] | --call METHOD|estimate_normals "
                         "[--points N] [--calls K] [--pair PAIR.bin] [--iterations N] [--max-line-search N]\n",
                         argv[0]);
            return 1;
        }
    }
    if (n < 16) n = 16;

    const tarnu::Similarity motion =
        tarnu::testing::rigid_motion({0.3, -0.5, 0.8}, 8.0 * M_PI / 180.0, {0.012, -0.010, 0.012});
    std::vector<Point3> target = tarnu::testing::surface_cloud(n, 11);
    std::vector<Point3> target_normals = tarnu::testing::surface_normals(target);
    std::vector<Point3> source = tarnu::testing::transformed(motion, tarnu::testing::surface_cloud(n, 29));
    if (pair_file) {
        if (!read_pair(*pair_file, source, target)) {
            std::fprintf(stderr, "cannot read %s\n", pair_file->c_str());
            return 1;
        }
        const auto normals = tarnu::estimate_normals(target, 30);
        if (!normals) return 1;
        target_normals = *normals;
        n = source.size();
    }

    if (call) {
        // Whole calls only, nothing else timed: for perf record and for
        // counting passes under a debugger.
        const std::size_t workers = tarnu::worker_count();
        std::optional<Method> m;
        if (*call != "estimate_normals") {
            m = method_by_name(*call);
            if (!m) {
                std::fprintf(stderr, "unknown method %s\n", call->c_str());
                return 1;
            }
        }
        auto one_call = [&] {
            if (!m) return static_cast<bool>(tarnu::estimate_normals(target, 30));
            std::optional<std::span<const Point3>> nrm;
            if (tarnu::needs_normals(*m)) nrm = std::span<const Point3>(target_normals);
            return static_cast<bool>(tarnu::register_with_normals(source, target, nrm, config_for(*m)));
        };
#ifdef TARNU_PASS_TIMER
        for (int w = 0; w < 3; ++w) one_call();
        pass_timer_start();
#endif
        const auto t0 = Clock::now();
        for (long c = 0; c < calls; ++c) {
            if (!one_call()) return 2;
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::fprintf(stderr, "%ld calls of %s, %zu points, %zu workers: %.3f ms per call\n", calls,
                     call->c_str(), n, workers, s / static_cast<double>(calls) * 1e3);
#ifdef TARNU_PASS_TIMER
        const auto sites = pass_timer_stop();
        const double per = 1e-3 / static_cast<double>(calls);  // ns in all -> µs per call
        const double call_us = s * 1e6 / static_cast<double>(calls);
        std::printf("## %s, %zu points, %zu workers: %.1f µs per call (%ld calls)\n\n", call->c_str(),
                    n, workers, call_us, calls);
        std::printf("| started from | passes/call | pieces/pass | wall µs/call | piece work µs/call | "
                    "work/seats µs/call | hand-off and wait µs/call | join µs/pass | end spread µs/pass | "
                    "return µs/pass |\n|---|---|---|---|---|---|---|---|---|---|\n");
        double wall = 0.0, work = 0.0, ideal = 0.0;
        for (const auto& [site, st] : sites) {
            char cmd[512];
            std::snprintf(cmd, sizeof cmd, "addr2line -f -C -i -e /proc/%d/exe 0x%lx 2>/dev/null",
                          static_cast<int>(getpid()), static_cast<unsigned long>(site - 1));
            std::string names;
            if (FILE* f = popen(cmd, "r")) {
                char line[4096];
                int k = 0;
                while (std::fgets(line, sizeof line, f)) {
                    // Function names are the even lines; keep the tarnu ones
                    // that are not the pool's own templates.
                    if (k++ % 2 != 0) continue;
                    std::string nm(line);
                    nm.erase(nm.find_last_not_of("\n") + 1);
                    if (nm.rfind("tarnu::", 0) != 0) continue;
                    nm = nm.substr(0, nm.find('('));
                    if (nm.find("parallel_") != std::string::npos || nm.find("chunked_sum") != std::string::npos) continue;
                    if (!names.empty()) names += " < ";
                    names += nm;
                }
                pclose(f);
            }
            if (names.empty()) names = "?";
            const double seats = static_cast<double>(st.seats) / static_cast<double>(st.passes);
            const double w = static_cast<double>(st.wall_ns) * per;
            const double pw = static_cast<double>(st.work_ns) * per;
            const double id = pw / seats;
            wall += w;
            work += pw;
            ideal += id;
            const double per_pass = 1e-3 / static_cast<double>(st.passes);  // ns in all -> µs per pass
            std::printf("| %s (0x%lx) | %.1f | %.0f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |\n",
                        names.c_str(), static_cast<unsigned long>(site),
                        static_cast<double>(st.passes) / static_cast<double>(calls),
                        static_cast<double>(st.pieces) / static_cast<double>(st.passes), w, pw, id, w - id,
                        static_cast<double>(st.join_ns) * per_pass, static_cast<double>(st.spread_ns) * per_pass,
                        static_cast<double>(st.return_ns) * per_pass);
        }
        for (const auto& [site, st] : sites) {
            if (st.pieces < 8 * st.passes) continue;
            std::printf("0x%lx join by rank µs:", static_cast<unsigned long>(site));
            for (int k = 0; k < 8; ++k)
                if (st.rank_passes[k]) std::printf(" %.1f", 1e-3 * static_cast<double>(st.join_rank_ns[k]) / static_cast<double>(st.rank_passes[k]));
            std::printf("   end by rank µs:");
            for (int k = 0; k < 8; ++k)
                if (st.rank_passes[k]) std::printf(" %.1f", 1e-3 * static_cast<double>(st.end_rank_ns[k]) / static_cast<double>(st.rank_passes[k]));
            std::printf("\n");
        }
        std::printf("| all passes | | | %.1f (%.0f%%) | %.1f | %.1f (%.0f%%) | %.1f (%.0f%%) | | | |\n", wall,
                    100.0 * wall / call_us, work, ideal, 100.0 * ideal / call_us, wall - ideal,
                    100.0 * (wall - ideal) / call_us);
        std::printf("| outside every pass (calling thread alone) | | | %.1f (%.0f%%) | | | | | | |\n\n",
                    call_us - wall, 100.0 * (call_us - wall) / call_us);
#endif
        return 0;
    }

    const std::size_t workers = tarnu::worker_count();
    std::printf("## %zu points, %zu workers (loop grain %zu: %zu pieces per pass)\n\n", n, workers,
                tarnu::loop_grain(n, tarnu::QUERY_GRAIN), (n + tarnu::loop_grain(n, tarnu::QUERY_GRAIN) - 1) / tarnu::loop_grain(n, tarnu::QUERY_GRAIN));
    std::printf("| step | best µs | p10 µs | median µs | p90 µs | repeats |\n|---|---|---|---|---|---|\n");
    auto row = [&](const char* name, const std::function<void()>& fn) {
        fn();  // once untimed: first-use costs stay out
        const Timing t = time_it(budget, fn);
        std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %zu |\n", name, t.best * 1e6, t.p10 * 1e6,
                    t.median * 1e6, t.p90 * 1e6, t.reps);
        std::fflush(stdout);
    };

    // Whole calls, for reference.
    for (Method m : {Method::Icp, Method::FastIcp, Method::RobustIcp, Method::PointToPlane,
                     Method::RobustPointToPlane}) {
        const std::string name = "whole call: " + std::string(tarnu::method_row(m).name) +
                                 ", 10 iterations" + ((tarnu::method_row(m).kernel == tarnu::KernelKind::Welsch) ? " per ν stage" : "");
        std::optional<std::span<const Point3>> nrm;
        if (tarnu::needs_normals(m)) nrm = std::span<const Point3>(target_normals);
        const tarnu::RegistrationConfig cfg = config_for(m);
        row(name.c_str(), [&] {
            if (!tarnu::register_with_normals(source, target, nrm, cfg)) std::abort();
        });
    }
    row("whole call: estimate_normals, k = 30", [&] {
        if (!tarnu::estimate_normals(target, 30)) std::abort();
    });

    // Serial per-call steps.
    const tarnu::RegistrationConfig icp_cfg = config_for(Method::Icp);
    const tarnu::RegistrationConfig plane_cfg = config_for(Method::PointToPlane);
    row("checks (point-to-point)", [&] {
        if (!tarnu::validate_registration(source, target, std::nullopt, icp_cfg)) std::abort();
    });
    row("checks with unit normals (point-to-plane)", [&] {
        if (!tarnu::validate_registration(source, target, std::span<const Point3>(target_normals),
                                          plane_cfg))
            std::abort();
    });
    row("normalisation: compute_normalization", [&] {
        g_sink = tarnu::compute_normalization(source, target, true).scale;
    });
    const tarnu::Normalization norm = tarnu::compute_normalization(source, target, true);
    row("normalisation: far-point frame check (bounds, frame not taken)", [&] {
        g_sink = tarnu::bulk_normalization(source, target, norm, true) ? 1.0 : 0.0;
    });
    row("normalisation: cloud bulks by order statistics, both clouds", [&] {
        g_sink = tarnu::cloud_bulk(source).diagonal + tarnu::cloud_bulk(target).diagonal;
    });
    row("normalisation: normalize_points, both clouds", [&] {
        auto a = tarnu::normalize_points(source, norm.source_offset, norm.scale);
        auto b = tarnu::normalize_points(target, norm.target_offset, norm.scale);
        g_sink = a[0].x + b[0].x;
    });
    const std::vector<Point3> src = tarnu::normalize_points(source, norm.source_offset, norm.scale);
    const std::vector<Point3> tgt = tarnu::normalize_points(target, norm.target_offset, norm.scale);
    row("k-d tree build", [&] {
        tarnu::KdTree tree(tgt);
        g_sink = static_cast<double>(tree.size());
    });
    const tarnu::KdTree tree(tgt);
    row("query order (spatial_order)", [&] { g_sink = tarnu::spatial_order(src)[0]; });
    const std::vector<std::uint32_t> order = tarnu::spatial_order(src);
    std::vector<Point3> unit_normals(target_normals.size());
    for (std::size_t i = 0; i < unit_normals.size(); ++i) {
        const Point3 p = target_normals[i];
        const double l = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        unit_normals[i] = {p.x / l, p.y / l, p.z / l};
    }
    row("tree-ordered normals (1 pass)", [&] {
        g_sink = tarnu::tree_ordered_normals(tree, unit_normals)[0].x;
    });
    row("target spacing, point-to-point (1 pass, k = 7)", [&] {
        g_sink = tarnu::target_spacing(Method::RobustIcp, tgt, tree, {}, 7);
    });
    row("target spacing, point-to-plane (1 pass, k = 7)", [&] {
        g_sink = tarnu::target_spacing(Method::RobustPointToPlane, tgt, tree, unit_normals, 7);
    });

    // Per-iteration passes.
    const tarnu::Similarity start = tarnu::initial_transform_normalized(norm, icp_cfg);
    tarnu::PointMatches matches(src.size());
    row("pass: point correspondences", [&] {
        tarnu::point_correspondences(start, src, tree, matches, order);
    });
    const std::vector<Point3> tree_normals = tarnu::tree_ordered_normals(tree, unit_normals);
    tarnu::PlaneMatches plane(src.size());
    row("pass: plane correspondences", [&] {
        tarnu::plane_correspondences(start, src, tree, tree_normals, plane, order);
    });
    std::vector<double> weights(src.size(), 1.0);
    std::vector<double> terms(src.size());
    row("pass: Welsch weights", [&] {
        tarnu::welsch_weights(matches.distances, 0.01, weights);
    });
    row("pass: Welsch energy terms (+ serial sum)", [&] {
        g_sink = tarnu::welsch_energy(matches.distances, tarnu::welsch_factor(0.01), terms);
    });
    row("plain energy (serial sum)", [&] { g_sink = tarnu::plain_energy(matches.distances); });
    row("fit_similarity (2 chunked sums + SVD)", [&] {
        auto f = tarnu::fit_similarity(src, matches.points, weights, false, tarnu::ScaleBounds{});
        g_sink = f ? f->translation[0] : 0.0;
    });
    row("point_to_plane_step (2 chunked sums + solve)", [&] {
        g_sink = tarnu::point_to_plane_step(src, plane, weights, tarnu::se3_log(start), tree.points())[0];
    });

    // The pool itself.
    row("empty pass over n (loop grain)", [&] {
        tarnu::parallel_for(src.size(), tarnu::QUERY_GRAIN, [](std::size_t) {});
    });
    row("empty pass of one piece (a chunked sum below 16384)", [&] {
        tarnu::run_parallel(1, 1, [](std::size_t, std::size_t) {});
    });
    row("empty pass over n, one KnnBuffer(30) per piece", [&] {
        tarnu::parallel_for_with_scratch(
            src.size(), tarnu::NEIGHBOURHOOD_GRAIN, [] { return tarnu::KnnBuffer(30); },
            [](tarnu::KnnBuffer& b, std::size_t) { b.count = 0; });
    });
    row("empty pass over n, one MedianScratch(7) per piece", [&] {
        tarnu::parallel_for_with_scratch(
            src.size(), tarnu::NEIGHBOURHOOD_GRAIN, [] { return tarnu::MedianScratch(7); },
            [](tarnu::MedianScratch& s, std::size_t) { s.values.clear(); });
    });
    row("estimate_normals pass body on the calling thread (no pool)", [&] {
        tarnu::KnnBuffer b(30);
        double s = 0.0;
        for (std::size_t pos = 0; pos < tgt.size(); ++pos) {
            s += tarnu::fit_normal(tgt, tree, b, tree.cloud_indices()[pos]).z;
        }
        g_sink = s;
    });
    row("correspondence pass body on the calling thread (no pool)", [&] {
        double s = 0.0;
        for (std::size_t k = 0; k < src.size(); ++k) s += tree.nearest(start.apply(src[order[k]])).sq_dist;
        g_sink = s;
    });
    std::printf("\n");
    return 0;
}
