/*
 * Unit tests for short_name and dual, with small helpers that build Send and End session nodes.
 */
#include "lib/language/syntax.h"

#include <gtest/gtest.h>

#include "lib/language/overloaded.h"

namespace language::syntax {
namespace {

Session_type_ptr send(Type_expr_ptr t, Session_type_ptr k) {
  return make_session({session::Send{std::move(t), std::move(k)}});
}
Session_type_ptr end() { return make_session({session::End{}}); }

TEST(Syntax, ShortNameTakesTextAfterLastDot) {
  EXPECT_EQ(short_name("a.b.c"), "c");
  EXPECT_EQ(short_name("plain"), "plain");
  // The last dot is the final character, so nothing follows it.
  EXPECT_EQ(short_name("trailing."), "");
}

TEST(Syntax, DualSwapsDirectionsAndChoicesAndIsAnInvolution) {
  auto inner = send(make_prim(Prim::int_), end());
  // A Select whose branch "a" sends an int and then ends, and whose branch "b" ends at once. Its
  // dual must be an Offer whose branches keep the same labels and order, with "a" becoming a Recv.
  auto s = make_session({session::Select{{{"a", inner}, {"b", end()}}}});
  auto d = dual(s);
  const auto* offer = std::get_if<session::Offer>(&d->v);
  ASSERT_NE(offer, nullptr);
  ASSERT_EQ(offer->branches.size(), 2u);
  EXPECT_EQ(offer->branches[0].first, "a");
  EXPECT_TRUE(std::holds_alternative<session::Recv>(offer->branches[0].second->v));
  EXPECT_TRUE(std::holds_alternative<session::End>(offer->branches[1].second->v));

  // Taking the dual a second time must give back a Select whose first branch is a Send.
  auto dd = dual(d);
  const auto* select = std::get_if<session::Select>(&dd->v);
  ASSERT_NE(select, nullptr);
  EXPECT_TRUE(std::holds_alternative<session::Send>(select->branches[0].second->v));
}

}  // namespace
}  // namespace language::syntax
