// The state tree: building it, finding pivots, and the exact order of entries and exits.
#include <gtest/gtest.h>

#include "support.hpp"

namespace tarn_test {
namespace {

// The initial child follows the attach order as children go: with X, Y, Z attached, detaching X
// passes the role to Y, and detaching the last one leaves none.
TEST(StateTree, FirstAttachedChildIsTheInitialChild) {
  Journal j;
  Tree t({{"P", nullptr}, {"X", "P"}, {"Y", "P"}, {"Z", "P"}}, j);
  auto& p = t.composite("P");
  EXPECT_EQ(p.initial(), t["X"]);

  p.dettach(t["X"]);
  EXPECT_EQ(p.initial(), t["Y"]);
  // Z is not the initial child, so removing it must leave Y in that role.
  p.dettach(t["Z"]);
  EXPECT_EQ(p.initial(), t["Y"]);
  p.dettach(t["Y"]);
  EXPECT_EQ(p.initial(), nullptr);
  EXPECT_EQ(p.childCount(), 0u);

  // A detached child can be attached elsewhere.
  t.composite("X").attach(t["Y"]);
  EXPECT_EQ(t.composite("X").initial(), t["Y"]);
}

TEST(StateTree, AttachIgnoresEmptyAndExpiredChildren) {
  Journal j;
  auto p = std::make_shared<CompositeProbe>("P", j);
  // The temporary shared_ptr dies at the end of this statement, so the weak_ptr has already
  // expired when it is used. The {} in the next call is the other kind: a reference that was never
  // set.
  std::weak_ptr<TARN::State> expired = std::make_shared<CompositeProbe>("gone", j);
  EXPECT_NO_THROW(p->attach({}));
  EXPECT_NO_THROW(p->attach(expired));
  EXPECT_EQ(p->childCount(), 0u);
  EXPECT_EQ(p->initial(), nullptr);
}

TEST(StateTree, AttachingAnAttachedChildThrowsAndChangesNothing) {
  Journal j;
  Tree t({{"P", nullptr}, {"Q", nullptr}, {"X", "P"}}, j);
  // X already belongs to P. Trying P again checks for a duplicate entry, trying Q checks for a
  // second parent, and the counts after the loop show that neither refused call left a trace.
  for (const char* parent : {"P", "Q"}) {
    SCOPED_TRACE(parent);
    try {
      t[parent]->attach(t["X"]);
      // FAIL returns from the test body, so a missing exception ends the test here instead of
      // reaching the count checks.
      FAIL() << "no exception";
    } catch (const TARN::AlreadyAttachedException& e) {
      EXPECT_STREQ(e.what(), "Supplied state is already attached to a parent state.");
    }
  }
  EXPECT_EQ(t.composite("P").childCount(), 1u);
  EXPECT_EQ(t.composite("Q").childCount(), 0u);
}

// Q refuses X twice for different reasons, told apart by the message: first while X has P as its
// parent, then once P has detached X and it has no parent.
TEST(StateTree, DettachRefusesAChildItDoesNotOwn) {
  Journal j;
  Tree t({{"P", nullptr}, {"Q", nullptr}, {"X", "P"}}, j);
  try {
    t["Q"]->dettach(t["X"]);
    FAIL() << "no exception";
  } catch (const TARN::NotAttachedException& e) {
    EXPECT_STREQ(e.what(), "Supplied state does not consider this state as parent.");
  }
  EXPECT_EQ(t.composite("P").childCount(), 1u);
  // Still P's child: P can detach it.
  EXPECT_NO_THROW(t["P"]->dettach(t["X"]));

  // An orphan is not listed anywhere.
  try {
    t["Q"]->dettach(t["X"]);
    FAIL() << "no exception";
  } catch (const TARN::NotAttachedException& e) {
    EXPECT_STREQ(e.what(), "Supplied state is not listed as a child of this state.");
  }
}

// A11 has no children and still qualifies, while B has two regions and does not: the kind of state
// decides, not its place in the tree.
TEST(StateTree, OnlyCompositesServeAsPivot) {
  Journal j;
  Tree t = standardTree(j);
  EXPECT_TRUE(t["Root"]->canServeAsPivot());
  EXPECT_TRUE(t["A11"]->canServeAsPivot());
  EXPECT_FALSE(t["B"]->canServeAsPivot());
}

struct AncestorCase {
  const char* name;
  const char* a;  // nullptr: an empty reference
  const char* b;
  const char* expected;  // the common ancestor, or the exception's message
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const AncestorCase& c, std::ostream* os) {
  *os << c.name;
}

class CommonAncestor : public ::testing::TestWithParam<AncestorCase> {};

TEST_P(CommonAncestor, FindsTheDeepestSharedStateOrThrows) {
  const auto& c = GetParam();
  Journal j;
  Tree t = standardTree(j);
  Tree other({{"Other", nullptr}, {"O1", "Other"}}, j);
  // Names are looked up in the standard tree first and then in the second one, so O1 resolves to a
  // state that shares no root with A11. A name in neither tree makes at() throw std::out_of_range.
  auto lookup = [&](const char* n) -> std::weak_ptr<TARN::State> {
    if (!n) return {};
    return t.states.count(n) ? t[n] : other[n];
  };
  // No FAIL is needed here. If a case that expects an exception returns a state, the state's name,
  // or "?" for null, differs from the expected message; an unexpected NoCommonAncestorException
  // fails the other comparison.
  try {
    auto found = TARN::State::findCommonAncesotr(lookup(c.a), lookup(c.b)).lock();
    EXPECT_EQ(t.nameOf(found), c.expected);
  } catch (const TARN::NoCommonAncestorException& e) {
    EXPECT_STREQ(e.what(), c.expected);
  }
}

// In Cousins the chains are A11, A1, A, Root and A2, A, Root, so A is the deepest shared state.
// AcrossRegions yields the orthogonal B: the search returns it although it cannot serve as a
// pivot.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommonAncestor,
    ::testing::Values(AncestorCase{"Same", "A11", "A11", "A11"},
                      AncestorCase{"ParentFirst", "A1", "A11", "A1"},
                      AncestorCase{"ChildFirst", "A11", "A1", "A1"},
                      AncestorCase{"Siblings", "A11", "A12", "A1"}, AncestorCase{"Cousins", "A11", "A2", "A"},
                      AncestorCase{"AcrossRegions", "R1a1", "R2b", "B"},
                      AncestorCase{"AcrossBranches", "R2a1", "A12", "Root"},
                      AncestorCase{"SeparateTrees", "A11", "O1", "States have no common ancestor."},
                      AncestorCase{"EmptyFirst", nullptr, "A11", "First state provided is nullptr."},
                      AncestorCase{"EmptySecond", "A11", nullptr, "Second state provided is nullptr."}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A transition's walk from the standard tree's initial configuration (Root A A1 A11),
// optionally after moving to `start`: the exact trace of exits and entries.
struct WalkCase {
  const char* name;
  const char* start;  // nullptr: the initial configuration
  // May lie above the active leaf: leaving A while A11 is active exits A11 and A1 first.
  const char* src;
  const char* dst;
  const char* trace;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
  *os << c.name;
}

class Walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Walk, ExitsAndEntriesInOrder) {
  const auto& c = GetParam();
  Journal j;
  Tree t = standardTree(j);
  t["Root"]->activate(t["Root"]);
  // The walk starts from A11 because activating Root goes down the first children, A, A1 and A11.
  if (c.start) t.walk("A11", c.start);
  // Drops the setup's lines, so the trace holds the tested walk alone.
  j.clear();
  t.walk(c.src, c.dst);
  EXPECT_EQ(j.text(), c.trace);
}

// IntoSecondRegion has Root as its pivot. Entering B enters both regions: R1 follows its initial
// children down to R1a1, while R2 is steered to R2b instead of its initial child R2a. On the way
// out the source's region goes first, so starting from R2a1 leaves R2 before R1, and B last. For
// SelfOnlyKeepsState, Tree::walk passes A11 as its own pivot, and neither an exit nor an entry is
// expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, Walk,
    ::testing::Values(
        WalkCase{"Siblings", nullptr, "A11", "A12", "A11::exit A12::entry"},
        WalkCase{"UpAndAcross", nullptr, "A11", "C", "A11::exit A1::exit A::exit C::entry"},
        WalkCase{"FromAncestorLeavesItsWholeChain", nullptr, "A", "C", "A11::exit A1::exit A::exit C::entry"},
        WalkCase{"DownIntoNonInitialChild", "C", "C", "A2", "C::exit A::entry A2::entry"},
        WalkCase{"DownEntersInitialChainOfTarget", "C", "C", "A", "C::exit A::entry A1::entry A11::entry"},
        // The target ancestor is neither left nor entered; its initial chain is entered again.
        WalkCase{"UpToGrandparent", nullptr, "A11", "A", "A11::exit A1::exit A1::entry A11::entry"},
        WalkCase{"UpToParentFromNonInitialChild", "A12", "A12", "A1", "A12::exit A11::entry"},
        WalkCase{"IntoSecondRegion", nullptr, "A11", "R2b",
                 "A11::exit A1::exit A::exit B::entry R1::entry R1a::entry R1a1::entry R2::entry R2b::entry"},
        WalkCase{"IntoOrthogonalState", nullptr, "A11", "B",
                 "A11::exit A1::exit A::exit B::entry R1::entry R1a::entry R1a1::entry R2::entry R2a::entry "
                 "R2a1::entry"},
        WalkCase{"OutOfOrthogonalState", "B", "R1a1", "C",
                 "R1a1::exit R1a::exit R1::exit R2a1::exit R2a::exit R2::exit B::exit C::entry"},
        WalkCase{"OutOfSecondRegionLeavesFirstRegionAfterIt", "B", "R2a1", "A2",
                 "R2a1::exit R2a::exit R2::exit R1a1::exit R1a::exit R1::exit B::exit A::entry A2::entry"},
        WalkCase{"WithinOneRegion", "B", "R1a1", "R1b", "R1a1::exit R1a::exit R1b::entry"},
        WalkCase{"SelfOnlyKeepsState", nullptr, "A11", "A11", ""}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Y2 and Y22 are second children, so the path must override the initial children Y1 and Y21, which
// do not appear in the trace. The pivot P stays entered, but its active child has to change from X
// to Y.
TEST(StateTree, EnteringADeepLeafSetsEveryActiveChildOnThePath) {
  Journal j;
  Tree t({{"P", nullptr}, {"X", "P"}, {"Y", "P"}, {"Y1", "Y"}, {"Y2", "Y"}, {"Y21", "Y2"}, {"Y22", "Y2"}}, j);
  t["P"]->activate(t["P"]);
  t.walk("X", "Y22");
  EXPECT_EQ(j.text(), "P::entry X::entry X::exit Y::entry Y2::entry Y22::entry");
  EXPECT_EQ(t.activeChildOf("P"), "Y");
  EXPECT_EQ(t.activeChildOf("Y"), "Y2");
  EXPECT_EQ(t.activeChildOf("Y2"), "Y22");
}

// This is the first half of a walk without the second, the condition in which a transition's
// action runs: the pivot A is still active but has no active child.
TEST(StateTree, LeavingAChildOfThePivotClearsItsActiveChildButNotThePivot) {
  Journal j;
  Tree t = standardTree(j);
  t["Root"]->activate(t["Root"]);
  j.clear();
  t["A1"]->deactivate(t["A"]);
  EXPECT_EQ(j.text(), "A11::exit A1::exit");
  EXPECT_EQ(t.activeChildOf("A"), "");
  EXPECT_TRUE(t.isActive("A"));
  EXPECT_FALSE(t.isActive("A1"));
}

TEST(StateTree, OrthogonalRootEntersRegionsInAttachOrderAndLeavesThemBottomUp) {
  Journal j;
  Tree t({{"Root", nullptr, true},
          {"R1", "Root"},
          {"R1i", "R1"},
          {"R1ii", "R1i"},
          {"R2", "Root"},
          {"R2i", "R2"},
          {"R2ii", "R2i"}},
         j);
  t["Root"]->activate(t["Root"]);
  EXPECT_EQ(j.text(), "Root::entry R1::entry R1i::entry R1ii::entry R2::entry R2i::entry R2ii::entry");
  j.clear();
  t["Root"]->deactivate(t["Root"]);
  EXPECT_EQ(j.text(), "R1ii::exit R1i::exit R1::exit R2ii::exit R2i::exit R2::exit Root::exit");
  // The journal shows only that the hooks ran, so the active flags are checked separately.
  for (const auto& [name, state] : t.states) EXPECT_FALSE(t.isActive(name)) << name;
}

TEST(StateTree, WalksAreRepeatableAndEnterOrLeaveEachStateOnce) {
  Journal j;
  Tree t = standardTree(j);
  // The second round expects the same traces as the first, which shows that a full deactivation
  // leaves nothing behind that changes the next activation.
  for (int round = 0; round < 2; ++round) {
    j.clear();
    t["Root"]->activate(t["Root"]);
    t["Root"]->activate(t["Root"]);  // already active: only the initial chain is visited again
    EXPECT_EQ(j.text(), "Root::entry A::entry A1::entry A11::entry");
    j.clear();
    t["Root"]->deactivate(t["Root"]);
    t["Root"]->deactivate(t["Root"]);
    EXPECT_EQ(j.text(), "A11::exit A1::exit A::exit Root::exit");
  }
}

TEST(StateTree, ExpiredPivotMakesEveryWalkDoNothing) {
  Journal j;
  Tree t = standardTree(j);
  std::weak_ptr<TARN::State> expired = std::make_shared<CompositeProbe>("gone", j);
  for (const char* s : {"Root", "A11", "B", "R2a"}) {
    t[s]->activate(expired);
    t[s]->activate({});
  }
  EXPECT_EQ(j.text(), "");
  // Enters the tree for real, so that Root and A11 are active and the deactivations below have
  // something they could wrongly leave. B is still inactive.
  t["Root"]->activate(t["Root"]);
  j.clear();
  for (const char* s : {"Root", "A11", "B"}) t[s]->deactivate(expired);
  EXPECT_EQ(j.text(), "");
}

// X is P's initial child, so activating P reaches the throwing hook. The exception arrives at the
// caller and X still counts as active, although its entry did not finish: the flag alone does not
// prove a completed entry.
TEST(StateTree, ExceptionFromEntryPassesThroughAndKeepsTheFlag) {
  Journal j;
  Tree t({{"P", nullptr}, {"X", "P"}}, j);
  t.composite("X").onEntry = [] { throw std::runtime_error("entry failed"); };
  EXPECT_THROW(t["P"]->activate(t["P"]), std::runtime_error);
  EXPECT_TRUE(t.isActive("X"));
}

}  // namespace
}  // namespace tarn_test
