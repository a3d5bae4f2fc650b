#include <gtest/gtest.h>

#include "registration_error.hpp"
#include "types.hpp"

using namespace tarnu;

TEST(ParseMethod, AcceptsExactlyTheFiveNames) {
    for (std::size_t i = 0; i < METHOD_NAMES.size(); ++i) {
        auto m = parse_method(METHOD_NAMES[i]);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(static_cast<std::size_t>(*m), i);
    }
    for (const char* bad : {"ICP", "fast-icp", "icp ", "icpx", "", "Robust_ICP", "point_to_plan"}) {
        EXPECT_FALSE(parse_method(bad).has_value()) << bad;
    }
}
