// The nearest-neighbour search alone, on the correspondence passes of a real
// registration: the queries of every pass of an "icp" run (30 iterations from
// the identity, tolerance 0) on one pair, searched
//   - from the root with no seed (how every pass searched before seeding),
//   - as the passes search now: seeded with the previous pass's match of the
//     same point, or the hit of the query before, whichever is nearer,
//   - once more at the same transform, seeded with that pass's own matches
//     (what the first line-search trial of point_to_plane does).
// For each: queries per second at one thread (the whole pass, best of
// --reps), nodes entered and points whose distance was formed per query, and
// those counts apart for near queries (hit within NEAR_SPACINGS target
// spacings) and far ones. Every hit of every variant is checked against the
// search from the root.
//
//   bench_search PAIR.bin [PAIR.bin ...] [--passes 30] [--reps 5] [--queries-out DIR]
//
// A pair file (written by bench/bench_search.py) holds "TARNUPR1", the source
// and target point counts as u64 and the points as f64 x, y, z, little-endian.
// With --queries-out the queries (in the normalised frame) of the first and
// the last pass and the target are written to DIR for the SciPy comparison of
// bench_search.py.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "parallel/worker_pool.hpp"
#include "records/point.hpp"
#include "records/registration_config.hpp"
#include "registration/correspondences.hpp"
#include "registration/normalization.hpp"
#include "registration/point_to_point.hpp"
#include "geometry/rigid_motion.hpp"
#include "search/kdtree.hpp"
#include "search/spatial_order.hpp"

using tarnu::KdTree;
using tarnu::NearestHit;
using tarnu::Point3;
using tarnu::SearchCounts;
using tarnu::Similarity;

namespace {

using Clock = std::chrono::steady_clock;

// A hit within this many target spacings (median distance from a target
// point to its nearest other one) counts as near.
constexpr double NEAR_SPACINGS = 3.0;

struct Pair {
    std::vector<Point3> source, target;
};

bool read_pair(const std::string& path, Pair& pair) {
    std::ifstream in(path, std::ios::binary);
    char magic[8];
    std::uint64_t ns = 0, nt = 0;
    if (!in.read(magic, 8) || std::memcmp(magic, "TARNUPR1", 8) != 0) return false;
    if (!in.read(reinterpret_cast<char*>(&ns), 8) || !in.read(reinterpret_cast<char*>(&nt), 8)) return false;
    pair.source.resize(ns);
    pair.target.resize(nt);
    in.read(reinterpret_cast<char*>(pair.source.data()), static_cast<std::streamsize>(ns * sizeof(Point3)));
    in.read(reinterpret_cast<char*>(pair.target.data()), static_cast<std::streamsize>(nt * sizeof(Point3)));
    return static_cast<bool>(in);
}

void write_points(const std::string& path, const std::vector<Point3>& pts) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pts.data()), static_cast<std::streamsize>(pts.size() * sizeof(Point3)));
}

// Counts of one kind of query.
struct Tally {
    std::uint64_t queries = 0, nodes = 0, points = 0;
    void add(const SearchCounts& c) {
        ++queries;
        nodes += c.nodes;
        points += c.points;
    }
    double nodes_per() const { return queries ? double(nodes) / double(queries) : 0.0; }
    double points_per() const { return queries ? double(points) / double(queries) : 0.0; }
};

struct Variant {
    Tally near, far;
    double seconds = 0.0;  // wall time of its passes, best of the repeats, summed over passes
    double near_seconds = 0.0, far_seconds = 0.0;  // the same for the near and the far queries alone
    std::uint64_t queries = 0;
    std::uint64_t mismatches = 0;
};

double best_of(int reps, const std::function<void()>& fn) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// The seed the passes choose: the nearer of the point's own previous match
// and the previous query's hit (as in the correspondence passes).
std::uint32_t choose(const KdTree& tree, const Point3& q, std::uint32_t own, std::uint32_t previous) {
    const Point3* pts = tree.points().data();
    return tarnu::squared_distance(pts[previous], q) < tarnu::squared_distance(pts[own], q) ? previous : own;
}

// One pass of counted searches over the queries in `order`; seeds null: from
// the root. Seeds and the hits' positions written to `out` are in query order
// (entry k for the k-th query), as the passes keep them. Checks every hit
// against `truth`.
void counted_pass(const KdTree& tree, const std::vector<Point3>& queries, const std::vector<std::uint32_t>& order,
                  const std::vector<std::uint32_t>* seeds, const std::vector<NearestHit>& truth,
                  double near_sq, Variant& v, std::vector<std::uint32_t>& out) {
    std::uint32_t previous = seeds ? (*seeds)[0] : 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::uint32_t i = order[k];
        SearchCounts c;
        NearestHit h;
        if (seeds) {
            const std::uint32_t s = choose(tree, queries[i], (*seeds)[k], previous);
            h = tree.nearest_counted(queries[i], &s, c);
        } else {
            h = tree.nearest_counted(queries[i], nullptr, c);
        }
        previous = h.tree_position;
        out[k] = h.tree_position;
        if (h.tree_position != truth[i].tree_position || !(h.sq_dist == truth[i].sq_dist)) ++v.mismatches;
        (truth[i].sq_dist <= near_sq ? v.near : v.far).add(c);
    }
}

// The timed form of the same pass, as the correspondence passes run it on one
// thread, over the queries of ranks `ks` (in query order) alone.
void timed_pass(const KdTree& tree, const std::vector<Point3>& queries, const std::vector<std::uint32_t>& order,
                const std::vector<std::uint32_t>& ks, const std::vector<std::uint32_t>* seeds,
                std::vector<std::uint32_t>& out) {
    if (ks.empty()) return;
    if (!seeds) {
        for (std::uint32_t k : ks) out[k] = tree.nearest(queries[order[k]]).tree_position;
        return;
    }
    std::uint32_t previous = (*seeds)[ks[0]];
    for (std::uint32_t k : ks) {
        const Point3& q = queries[order[k]];
        const NearestHit h = tree.nearest(q, choose(tree, q, (*seeds)[k], previous));
        previous = h.tree_position;
        out[k] = h.tree_position;
    }
}

void print_row(const char* pair, const char* variant, const Variant& v, const Variant& base) {
    const double qps = v.seconds > 0 ? double(v.queries) / v.seconds : 0.0;
    const double all_nodes = double(v.near.nodes + v.far.nodes) / double(v.near.queries + v.far.queries);
    const double near_qps = v.near_seconds > 0 ? double(v.near.queries) / v.near_seconds : 0.0;
    const double far_qps = v.far_seconds > 0 ? double(v.far.queries) / v.far_seconds : 0.0;
    std::printf("| %s | %s | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %llu |\n", pair,
                variant, qps / 1e6, near_qps / 1e6, far_qps / 1e6, base.seconds > 0 ? v.seconds / base.seconds : 0.0,
                all_nodes, v.near.nodes_per(),
                v.far.nodes_per(), v.near.points_per(), v.far.points_per(),
                double(v.far.queries) / double(v.near.queries + v.far.queries),
                static_cast<unsigned long long>(v.mismatches));
}

}  // namespace

int main(int argc, char** argv) {
    int passes = 30, reps = 5;
    std::string queries_out;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
            passes = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--queries-out") == 0 && i + 1 < argc) {
            queries_out = argv[++i];
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: %s PAIR.bin ... [--passes N] [--reps R] [--queries-out DIR]\n", argv[0]);
            return 2;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty() || passes < 2) {
        std::fprintf(stderr, "usage: %s PAIR.bin ... [--passes N>=2] [--reps R] [--queries-out DIR]\n", argv[0]);
        return 2;
    }

    std::printf("| pair | search | M queries/s | M/s near | M/s far | time / from the root | nodes/query | nodes near | "
                "nodes far | points near | points far | far share | wrong hits |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::string reuse_rows, pass_rows;
    for (const std::string& file : files) {
        Pair pair;
        if (!read_pair(file, pair)) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        std::string name = file.substr(file.find_last_of('/') + 1);
        name = name.substr(0, name.find('.'));

        // The frame a registration call works in, from the identity start.
        const tarnu::Normalization norm = tarnu::compute_normalization(pair.source, pair.target, true);
        const std::vector<Point3> src = tarnu::normalize_points(pair.source, norm.source_offset, norm.scale);
        const std::vector<Point3> tgt = tarnu::normalize_points(pair.target, norm.target_offset, norm.scale);
        tarnu::RegistrationConfig config{};
        config.init = tarnu::InitialTransform::identity();
        config.normalize = true;
        config.estimate_scale = false;
        config.scale_bounds = {1.0, 1.0};
        const Similarity start = tarnu::initial_transform_normalized(norm, config);
        const KdTree tree(tgt);
        const std::vector<std::uint32_t> order = tarnu::spatial_order(src);
        const std::size_t n = src.size();

        // Target spacing: the median distance to the nearest other target point.
        std::vector<double> spacing(tgt.size());
        tarnu::KnnBuffer buf(2);
        for (std::size_t j = 0; j < tgt.size(); ++j) {
            buf.count = 0;
            tree.knn(tgt[j], buf);
            spacing[j] = buf.count > 1 ? std::sqrt(buf.sq_dists[1]) : 0.0;
        }
        std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
        const double near = NEAR_SPACINGS * spacing[spacing.size() / 2];
        const double near_sq = near * near;

        // The transforms of an icp run.
        std::vector<Similarity> transforms{start};
        tarnu::PointMatches matches(n);
        const std::vector<double> weights(n, 1.0);
        for (int k = 1; k < passes; ++k) {
            tarnu::point_correspondences(transforms.back(), src, tree, matches, order);
            const auto fit = tarnu::fit_similarity(src, matches.points, weights, false, config.scale_bounds);
            if (!fit) break;
            transforms.push_back(*fit);
        }

        // How many queries could keep their previous match with no search at
        // all: a query that moved less than half the gap between its nearest
        // and its second-nearest target point (at the previous query) is
        // still nearest to the same point, and a pass can tell so without
        // searching; any other query must be searched. Counted over every
        // later pass and over the last third of them, with the median motion
        // and half-gap of the last pass in target spacings.
        {
            std::uint64_t could = 0, could_late = 0, total = 0, total_late = 0;
            std::vector<double> moved_last(n), half_gap_last(n);
            tarnu::KnnBuffer two(2);
            for (std::size_t k = 1; k < transforms.size(); ++k) {
                const bool late = 3 * k >= 2 * transforms.size();
                for (std::size_t i = 0; i < n; ++i) {
                    const Point3 before = transforms[k - 1].apply(src[i]);
                    const Point3 now = transforms[k].apply(src[i]);
                    two.count = 0;
                    tree.knn(before, two);
                    const double half_gap = two.count > 1 ? 0.5 * (std::sqrt(two.sq_dists[1]) - std::sqrt(two.sq_dists[0])) : 1e300;
                    const double moved = std::sqrt(tarnu::squared_distance(before, now));
                    const bool keeps = moved < half_gap;
                    could += keeps;
                    ++total;
                    if (late) {
                        could_late += keeps;
                        ++total_late;
                    }
                    if (k + 1 == transforms.size()) {
                        moved_last[i] = moved / (near / NEAR_SPACINGS);
                        half_gap_last[i] = half_gap / (near / NEAR_SPACINGS);
                    }
                }
            }
            std::nth_element(moved_last.begin(), moved_last.begin() + n / 2, moved_last.end());
            std::nth_element(half_gap_last.begin(), half_gap_last.begin() + n / 2, half_gap_last.end());
            char line[256];
            std::snprintf(line, sizeof line, "| %s | %.3f | %.3f | %.3g | %.3g |\n", name.c_str(),
                          double(could) / double(total), double(could_late) / double(total_late), moved_last[n / 2],
                          half_gap_last[n / 2]);
            reuse_rows += line;
        }

        // Whole passes as the drivers run them, on the calling thread (run
        // with TARNU_NUM_THREADS=1): a first pass (fresh match sets, nothing
        // to start from), the later passes of the icp run in one set (seeds
        // and memory of the pass before), and line-search trials between
        // each pair of consecutive transforms, a step of alpha from the
        // earlier one, from the plane sets of both (as point_to_plane's
        // trials start). Best of the repeats, summed over the passes.
        {
            const std::vector<Point3> up(tgt.size(), Point3{0.0, 0.0, 1.0});
            double first_s = 0.0, later_s = 0.0;
            for (const Similarity& t : transforms) {
                first_s += best_of(reps, [&] {
                    tarnu::PointMatches fresh(n);
                    tarnu::point_correspondences(t, src, tree, fresh, order);
                });
            }
            later_s = best_of(reps, [&] {
                tarnu::PointMatches m(n);
                for (const Similarity& t : transforms) tarnu::point_correspondences(t, src, tree, m, order);
            });
            // The first pass of that sequence has nothing to start from.
            later_s -= first_s / double(transforms.size());
            const double alphas[] = {0.5, 0.125, 1.0 / 32.0};
            double trial_s[3] = {0.0, 0.0, 0.0};
            tarnu::PlaneMatches current(n), previous(n), spare(n);
            tarnu::plane_correspondences(transforms[0], src, tree, up, current, order);
            for (std::size_t k = 1; k < transforms.size(); ++k) {
                tarnu::plane_correspondences(transforms[k], src, tree, up, previous, order, &current, &previous);
                std::swap(current, previous);
                const tarnu::Vec6 a = tarnu::se3_log(transforms[k - 1]), b = tarnu::se3_log(transforms[k]);
                for (int j = 0; j < 3; ++j) {
                    tarnu::Vec6 x;
                    for (int c = 0; c < 6; ++c) x[c] = a[c] + alphas[j] * (b[c] - a[c]);
                    const Similarity trial = tarnu::se3_exp(x);
                    trial_s[j] += best_of(reps, [&] {
                        tarnu::plane_correspondences(trial, src, tree, up, spare, order, &current, &previous);
                    });
                }
            }
            const double per_first = first_s / double(transforms.size());
            const double passes_later = double(transforms.size() - 1);
            char line[256];
            std::snprintf(line, sizeof line, "| %s | %.3f | %.2f | %.2f | %.2f | %.2f |\n", name.c_str(),
                          per_first * 1e3, later_s / passes_later / per_first,
                          trial_s[0] / passes_later / per_first, trial_s[1] / passes_later / per_first,
                          trial_s[2] / passes_later / per_first);
            pass_rows += line;
        }

        Variant root, seeded, repeat, first_root, first_seeded;
        std::vector<Point3> queries(n);
        std::vector<NearestHit> truth(n);
        std::vector<std::uint32_t> previous(n, 0), current(n), scratch(n);
        for (std::size_t k = 0; k < transforms.size(); ++k) {
            for (std::size_t i = 0; i < n; ++i) queries[i] = transforms[k].apply(src[i]);
            for (std::size_t i = 0; i < n; ++i) truth[i] = tree.nearest(queries[i]);
            if (!queries_out.empty() && (k == 0 || k + 1 == transforms.size())) {
                write_points(queries_out + "/" + name + (k == 0 ? ".first" : ".last") + ".queries", queries);
                write_points(queries_out + "/" + name + ".target", tgt);
            }
            Variant& r = k == 0 ? first_root : root;
            Variant& s = k == 0 ? first_seeded : seeded;
            counted_pass(tree, queries, order, nullptr, truth, near_sq, r, current);
            counted_pass(tree, queries, order, &previous, truth, near_sq, s, current);
            std::vector<std::uint32_t> all_ks, near_ks, far_ks;
            for (std::uint32_t k = 0; k < n; ++k) {
                all_ks.push_back(k);
                (truth[order[k]].sq_dist <= near_sq ? near_ks : far_ks).push_back(k);
            }
            auto time_variant = [&](Variant& v, const std::vector<std::uint32_t>* seeds) {
                v.seconds += best_of(reps, [&] { timed_pass(tree, queries, order, all_ks, seeds, scratch); });
                v.near_seconds += best_of(reps, [&] { timed_pass(tree, queries, order, near_ks, seeds, scratch); });
                v.far_seconds += best_of(reps, [&] { timed_pass(tree, queries, order, far_ks, seeds, scratch); });
            };
            time_variant(r, nullptr);
            time_variant(s, &previous);
            r.queries += n;
            s.queries += n;
            if (k > 0) {
                counted_pass(tree, queries, order, &current, truth, near_sq, repeat, scratch);
                time_variant(repeat, &current);
                repeat.queries += n;
            }
            previous = current;
            if (std::getenv("BENCH_SEARCH_PER_PASS") != nullptr) {
                std::fprintf(stderr, "pass %2zu  nodes near/far: root %.1f/%.1f  seeded %.1f/%.1f  near %llu far %llu\n",
                             k, r.near.nodes_per(), r.far.nodes_per(), s.near.nodes_per(), s.far.nodes_per(),
                             static_cast<unsigned long long>(s.near.queries), static_cast<unsigned long long>(s.far.queries));
                r = Variant{};
                s = Variant{};
            }
        }
        const std::string label = name + " (" + std::to_string(n) + " / " + std::to_string(tgt.size()) + ")";
        print_row(label.c_str(), "first pass, from the root", first_root, first_root);
        print_row(label.c_str(), "first pass, seeded by the query before", first_seeded, first_root);
        print_row(label.c_str(), "later passes, from the root", root, root);
        print_row(label.c_str(), "later passes, seeded", seeded, root);
        print_row(label.c_str(), "same transform again, seeded", repeat, root);
        std::fflush(stdout);
    }
    std::printf("\nQueries that could keep their match without a search (moved less than half the gap between their "
                "nearest and second-nearest target point):\n\n"
                "| pair | share, later passes | share, last third | last pass: median motion (spacings) | "
                "median half-gap (spacings) |\n|---|---|---|---|---|\n%s",
                reuse_rows.c_str());
    std::printf("\nWhole passes on one thread, over a first pass (fresh match sets): the later passes of the run "
                "(seeds and memory of the pass before), and line-search trials a step of alpha from the earlier of "
                "two consecutive transforms, from the matches of both:\n\n"
                "| pair | first pass (ms) | later passes | trial, alpha 1/2 | alpha 1/8 | alpha 1/32 |\n"
                "|---|---|---|---|---|---|\n%s",
                pass_rows.c_str());
    return 0;
}
