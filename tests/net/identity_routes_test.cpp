// The table of identity routes alone: the newest connection carries the
// route, the route moves to the newest one still open when its holder
// closes, and a route released to another server comes back only when asked.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/identity_routes.hpp"

namespace Quorvane {
namespace {

using net::IdentityRoutes;
using Hdl = IdentityRoutes::Hdl;

bool same(const std::optional<Hdl>& a, const std::shared_ptr<int>& b) {
    return a && !a->owner_before(Hdl(b)) && !Hdl(b).owner_before(*a);
}

class IdentityRoutesTest : public ::testing::Test {
protected:
    const Bytes x = Bytes(32, 0x01), y = Bytes(32, 0x02);
    // Connection handles: the table holds them weakly, as the server does.
    std::vector<std::shared_ptr<int>> c = {std::make_shared<int>(0), std::make_shared<int>(1),
                                           std::make_shared<int>(2), std::make_shared<int>(3)};
    IdentityRoutes routes;
};

TEST_F(IdentityRoutesTest, TheNewestCarriesTheRouteAndItMovesToTheNewestLeftWhenItCloses) {
    for (int i = 0; i < 3; ++i) routes.add(x, c[i]);
    routes.add(y, c[3]);
    EXPECT_TRUE(same(routes.route(x), c[2]));
    EXPECT_EQ(routes.routes().size(), 2u);

    // A connection that does not hold the route leaves it where it is.
    IdentityRoutes::Removal removal = routes.remove(x, c[1]);
    EXPECT_FALSE(removal.held_route);
    EXPECT_FALSE(removal.successor);
    EXPECT_TRUE(same(routes.route(x), c[2]));

    removal = routes.remove(x, c[2]);
    EXPECT_TRUE(removal.held_route);
    EXPECT_TRUE(same(removal.successor, c[0]));
    EXPECT_TRUE(same(routes.route(x), c[0]));

    removal = routes.remove(x, c[0]);
    EXPECT_TRUE(removal.held_route);
    EXPECT_FALSE(removal.successor);
    EXPECT_FALSE(routes.route(x));
    EXPECT_EQ(routes.size(), 1u);
    // Unknown connections and identities change nothing.
    EXPECT_FALSE(routes.remove(x, c[0]).held_route);
    EXPECT_FALSE(routes.remove(y, c[0]).held_route);
    EXPECT_TRUE(same(routes.route(y), c[3]));
}

TEST_F(IdentityRoutesTest, AReleasedRouteStaysReleasedUntilRestoredOrANewConnectionComes) {
    routes.add(x, c[0]);
    routes.add(x, c[1]);
    EXPECT_FALSE(routes.release(x, c[0]));  // not the route holder
    EXPECT_TRUE(routes.release(x, c[1]));
    EXPECT_FALSE(routes.route(x));
    EXPECT_TRUE(routes.routes().empty());
    // Its holder's close moves nothing: the route is elsewhere.
    const IdentityRoutes::Removal removal = routes.remove(x, c[1]);
    EXPECT_FALSE(removal.held_route);
    EXPECT_FALSE(routes.route(x));

    EXPECT_TRUE(same(routes.restore(x), c[0]));
    EXPECT_TRUE(same(routes.route(x), c[0]));
    EXPECT_FALSE(routes.restore(x));  // routed already
    EXPECT_FALSE(routes.restore(y));  // no connection here

    EXPECT_TRUE(routes.release(x, c[0]));
    routes.add(x, c[2]);
    EXPECT_TRUE(same(routes.route(x), c[2]));
}

}  // namespace
}  // namespace Quorvane
