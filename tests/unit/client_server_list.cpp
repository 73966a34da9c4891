/*
 * Checks that splitting a server list drops empty pieces, so a string of separators alone yields
 * no servers.
 */
#include <gtest/gtest.h>

#include "client_hull.hpp"

using namespace QEL;

TEST(ServerList, SplitsAtBlanksCommasAndSemicolons)
{
    EXPECT_EQ(split_server_list("alpha, beta;;gamma"), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(split_server_list("  10.0.0.1  "), (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_TRUE(split_server_list(" ,; ").empty());
}
