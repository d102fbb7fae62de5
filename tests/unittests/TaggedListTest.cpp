#include "tarq/Support/TaggedList.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace tarq;

namespace {

/// What the hooks saw, in order: 'a' add, 'r' remove, 'd' delete, with the
/// node's id.
struct Journal {
  std::vector<std::pair<char, int>> events;
  int live = 0;
};
Journal journal;

struct TestNode : tagged_list_details::NodeBase {
  explicit TestNode(int id) : id(id) { ++journal.live; }
  TestNode(const TestNode &other) : NodeBase(other), id(other.id) {
    ++journal.live;
  }
  ~TestNode() { --journal.live; }
  int id;
  const void *owner = nullptr;
};

/// Records every hook call; add-node stores the traits object's address,
/// which is the list's, the way a container finds itself from a node.
struct TestTraits {
  void addNodeToList(TestNode *node) {
    journal.events.emplace_back('a', node->id);
    node->owner = this;
  }
  void removeNodeFromList(TestNode *node) {
    journal.events.emplace_back('r', node->id);
    node->owner = nullptr;
  }
  void deleteNode(TestNode *node) {
    journal.events.emplace_back('d', node->id);
    delete node;
  }
};

using List = TaggedList<TestNode, TestTraits>;
using Events = std::vector<std::pair<char, int>>;

std::vector<uint32_t> tagsOf(const List &list) {
  std::vector<uint32_t> tags;
  for (const TestNode &n : list) {
    tags.push_back(n.getOrderTag());
  }
  return tags;
}

std::vector<int> idsOf(const List &list) {
  std::vector<int> ids;
  for (const TestNode &n : list) {
    ids.push_back(n.id);
  }
  return ids;
}

/// Walks the list both ways and checks it against \p model: same nodes in
/// the same order, the size, and tags strictly increasing, so that tag order
/// is list order.
void expectMatchesModel(const List &list, const std::vector<TestNode *> &model,
                        const std::string &why) {
  ASSERT_EQ(list.size(), model.size()) << why;
  size_t i = 0;
  const TestNode *prev = nullptr;
  for (const TestNode &n : list) {
    ASSERT_LT(i, model.size()) << why;
    ASSERT_EQ(&n, model[i]) << why << ": node " << i;
    ASSERT_EQ(n.owner, &list) << why << ": node " << i;
    if (prev) {
      ASSERT_LT(prev->getOrderTag(), n.getOrderTag()) << why << ": node " << i;
      ASSERT_TRUE(prev->comesBefore(n)) << why;
      ASSERT_FALSE(n.comesBefore(*prev)) << why;
    } else {
      // Tag 0 belongs to the sentinel.
      ASSERT_GT(n.getOrderTag(), 0u) << why;
    }
    prev = &n;
    ++i;
  }
  ASSERT_EQ(i, model.size()) << why;
  size_t j = model.size();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    ASSERT_EQ(&*it, model[--j]) << why << ": backwards";
  }
}

class TaggedListTest : public ::testing::Test {
protected:
  void SetUp() override { journal = Journal(); }
  void TearDown() override { EXPECT_EQ(journal.live, 0) << "a node leaked"; }
  int nextId_ = 0;
  TestNode *make() { return new TestNode(nextId_++); }
};

TEST_F(TaggedListTest, FactorTableIsTheGrowthCurve) {
  using tagged_list_details::factorForSizeClass;
  EXPECT_EQ(factorForSizeClass[0], 2147483648u);
  EXPECT_EQ(factorForSizeClass[1], 2196041336u);
  EXPECT_EQ(factorForSizeClass[30], 4199999282u);
  EXPECT_EQ(factorForSizeClass[31], 0xFFFFFFFFu);
  // No entry lies within 0.02 of an integer, so long double is exact here.
  for (int k = 0; k < 31; ++k) {
    long double v = std::ldexp(std::pow(2.0L, k / 31.0L), 31);
    EXPECT_EQ(factorForSizeClass[k], static_cast<uint32_t>(std::floor(v)))
        << "entry " << k;
  }
}

TEST_F(TaggedListTest, PushBackHalvesTheDistanceThenRenumbers) {
  List list;
  std::vector<uint32_t> expected;
  // Node 1 gets 1; each later one takes half of what is left below 2^32.
  for (int j = 1; j <= 33; ++j) {
    list.push_back(make());
    expected.push_back(j == 1 ? 1u : uint32_t((1ull << 32) - (1ull << (33 - j))));
  }
  EXPECT_EQ(tagsOf(list), expected);

  // The 34th finds a gap of 1: an 11-node window at the top is spread out
  // and everything below it keeps its tag.
  list.push_back(make());
  const std::vector<uint32_t> afterRenumber = {
      1u,          2147483648u, 3221225472u, 3758096384u, 4026531840u,
      4160749568u, 4227858432u, 4261412864u, 4278190080u, 4286578688u,
      4290772992u, 4292870144u, 4293918720u, 4294443008u, 4294705152u,
      4294836224u, 4294901760u, 4294934528u, 4294950912u, 4294959104u,
      4294963200u, 4294965248u, 4294966272u, 4294966784u, 4294966830u,
      4294966876u, 4294966922u, 4294966968u, 4294967014u, 4294967060u,
      4294967106u, 4294967152u, 4294967198u, 4294967295u};
  EXPECT_EQ(tagsOf(list), afterRenumber);
}

TEST_F(TaggedListTest, InsertAtTheFrontRenumbersFromTheSentinel) {
  List list;
  list.push_back(make());
  list.push_back(make());
  EXPECT_EQ(tagsOf(list), (std::vector<uint32_t>{1, 2147483648u}));
  // The gap between the sentinel (0) and tag 1 is 1: the window starts at
  // the sentinel, which keeps 0.
  list.insert(list.begin(), make());
  EXPECT_EQ(idsOf(list), (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(tagsOf(list), (std::vector<uint32_t>{2, 3, 2147483648u}));

  // Forty front insertions from an empty list: every one meets a gap of 1
  // or 0 at the bottom, so windows of growing size are spread out.
  List fresh;
  for (int i = 0; i < 40; ++i) {
    fresh.insert(fresh.begin(), make());
  }
  EXPECT_EQ(tagsOf(fresh),
            (std::vector<uint32_t>{
                6,     12,    24,    48,    97,    143,   189,   235,
                281,   327,   373,   419,   465,   511,   512,   1025,
                2051,  4102,  8205,  10935, 13665, 16395, 19125, 21855,
                24585, 27315, 30045, 32775, 35505, 38235, 40965, 43695,
                46425, 49155, 51885, 54615, 57345, 60075, 62805, 65535}));
}

/// Where a scenario inserts its nodes.
enum class Where { Front, BeforeFixed, AfterFixed, Back, Random };

struct StressCase {
  const char *why;
  Where where;
  int eraseEvery; // 0: never
};

class TaggedListStress : public TaggedListTest,
                         public ::testing::WithParamInterface<StressCase> {};

TEST_P(TaggedListStress, TagOrderIsListOrderAfterEveryBatch) {
  const StressCase &c = GetParam();
  const int inserts = 4000;
  const int batch = 250;
  std::mt19937 random(17);
  List list;
  std::vector<TestNode *> model;
  for (int i = 0; i < 8; ++i) {
    model.push_back(make());
    list.push_back(model.back());
  }
  TestNode *fixed = model[4];

  for (int op = 1; op <= inserts; ++op) {
    size_t index = 0;
    switch (c.where) {
    case Where::Front:
      index = 0;
      break;
    case Where::BeforeFixed:
      index = std::find(model.begin(), model.end(), fixed) - model.begin();
      break;
    case Where::AfterFixed:
      index = std::find(model.begin(), model.end(), fixed) - model.begin() + 1;
      break;
    case Where::Back:
      index = model.size();
      break;
    case Where::Random:
      index = random() % (model.size() + 1);
      break;
    }
    auto pos = index == model.size() ? list.end() : List::iterator(model[index]);
    TestNode *node = make();
    EXPECT_EQ(&*list.insert(pos, node), node);
    model.insert(model.begin() + index, node);

    if (c.eraseEvery && op % c.eraseEvery == 0) {
      size_t victim = random() % model.size();
      if (model[victim] != fixed) {
        auto next = list.erase(List::iterator(model[victim]));
        model.erase(model.begin() + victim);
        ASSERT_EQ(next, victim == model.size() ? list.end()
                                               : List::iterator(model[victim]));
      }
    }
    if (op % batch == 0) {
      expectMatchesModel(list, model, std::string(c.why) + ", after " +
                                          std::to_string(op) + " inserts");
      if (HasFatalFailure()) {
        return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, TaggedListStress,
    ::testing::Values(
        StressCase{"front", Where::Front, 0},
        StressCase{"before one node", Where::BeforeFixed, 0},
        StressCase{"after one node", Where::AfterFixed, 0},
        StressCase{"back", Where::Back, 0},
        StressCase{"front with erases", Where::Front, 3},
        StressCase{"before one node with erases", Where::BeforeFixed, 2},
        StressCase{"random with erases", Where::Random, 4}));

TEST_F(TaggedListTest, RenumberingAtOnePointStaysCheap) {
  // Relabelling the whole list on each crowded insertion would change about
  // n^2 / 2 tags (2 million here); windows sized by density change few.
  const int n = 2000;
  List list;
  list.push_back(make());
  TestNode *fixed = &list.front();
  std::vector<uint32_t> before;
  uint64_t changed = 0;
  for (int i = 0; i < n; ++i) {
    before.clear();
    for (const TestNode &node : list) {
      before.push_back(node.getOrderTag());
    }
    auto pos = list.insert(List::iterator(fixed), make());
    size_t k = 0;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it == pos) {
        continue;
      }
      changed += it->getOrderTag() != before[k++];
    }
  }
  EXPECT_LT(changed, uint64_t(20) * n);
}

TEST_F(TaggedListTest, RemovingChangesNoOtherTag) {
  List list;
  std::vector<TestNode *> model;
  for (int i = 0; i < 200; ++i) {
    model.push_back(make());
    list.insert(list.begin(), model.back());
  }
  std::reverse(model.begin(), model.end());
  const std::vector<uint32_t> tags = tagsOf(list);

  std::vector<size_t> victims = {199, 120, 60, 0}; // back, middle, front
  std::vector<uint32_t> expected = tags;
  for (size_t v : victims) {
    TestNode *node = model[v];
    auto next = list.remove(List::iterator(node));
    EXPECT_FALSE(node->inList());
    EXPECT_EQ(node->owner, nullptr);
    EXPECT_EQ(next, v + 1 == model.size() ? list.end()
                                          : List::iterator(model[v + 1]));
    model.erase(model.begin() + v);
    expected.erase(expected.begin() + v);
    delete node; // remove gives the node back without destroying it
  }
  EXPECT_EQ(tagsOf(list), expected);
  expectMatchesModel(list, model, "after removals");
  for (const auto &e : journal.events) {
    EXPECT_NE(e.first, 'd') << "remove must not call the delete hook";
  }
}

TEST_F(TaggedListTest, HooksRunInOrder) {
  List list;
  TestNode *n0 = make();
  TestNode *n1 = make();
  TestNode *n2 = make();
  list.push_back(n0);
  list.push_back(n2);
  list.insert(List::iterator(n2), n1);
  EXPECT_EQ(n1->owner, &list);
  EXPECT_EQ(journal.events, (Events{{'a', 0}, {'a', 2}, {'a', 1}}));

  journal.events.clear();
  auto next = list.erase(List::iterator(n1));
  EXPECT_EQ(&*next, n2);
  EXPECT_EQ(journal.events, (Events{{'r', 1}, {'d', 1}}));
  EXPECT_EQ(journal.live, 2);
}

TEST_F(TaggedListTest, ClearRemovesAndDeletesFromFirstToLast) {
  List list;
  for (int i = 0; i < 5; ++i) {
    list.insert(list.begin(), make());
  }
  journal.events.clear();
  list.clear();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  EXPECT_EQ(journal.events, (Events{{'r', 4}, {'d', 4}, {'r', 3}, {'d', 3},
                                    {'r', 2}, {'d', 2}, {'r', 1}, {'d', 1},
                                    {'r', 0}, {'d', 0}}));
  // The list is usable again, and its first node gets tag 1 once more.
  list.push_back(make());
  EXPECT_EQ(tagsOf(list), (std::vector<uint32_t>{1}));
}

TEST_F(TaggedListTest, DestructionClears) {
  {
    List list;
    for (int i = 0; i < 3; ++i) {
      list.push_back(make());
    }
    journal.events.clear();
  }
  EXPECT_EQ(journal.events,
            (Events{{'r', 0}, {'d', 0}, {'r', 1}, {'d', 1}, {'r', 2}, {'d', 2}}));
}

TEST_F(TaggedListTest, SpliceMovesANodeBetweenLists) {
  List from;
  List to;
  std::vector<TestNode *> fromModel;
  std::vector<TestNode *> toModel;
  for (int i = 0; i < 40; ++i) {
    fromModel.push_back(make());
    from.push_back(fromModel.back());
    toModel.push_back(make());
    to.push_back(toModel.back());
  }
  journal.events.clear();

  // Into the crowded top end of the other list: the insert may renumber.
  TestNode *moved = fromModel[10];
  auto pos = to.splice(to.end(), from, List::iterator(moved));
  EXPECT_EQ(&*pos, moved);
  fromModel.erase(fromModel.begin() + 10);
  toModel.push_back(moved);
  // Only the add hook runs: the node changes container, it is not removed.
  EXPECT_EQ(journal.events, (Events{{'a', moved->id}}));
  expectMatchesModel(from, fromModel, "source");
  expectMatchesModel(to, toModel, "destination");

  // Within one list, to the front, and onto its own position.
  TestNode *last = toModel.back();
  to.splice(to.begin(), to, List::iterator(last));
  toModel.pop_back();
  toModel.insert(toModel.begin(), last);
  expectMatchesModel(to, toModel, "moved to the front");
  to.splice(to.begin(), to, to.begin());
  to.splice(List::iterator(toModel[2]), to, List::iterator(toModel[1]));
  expectMatchesModel(to, toModel, "moved onto its own place");
}

TEST_F(TaggedListTest, CopiedNodeIsInNoList) {
  List list;
  TestNode *node = make();
  list.push_back(node);
  TestNode copy(*node);
  EXPECT_TRUE(node->inList());
  EXPECT_FALSE(copy.inList());
}

TEST_F(TaggedListTest, ConstIterationAndEnds) {
  List list;
  for (int i = 0; i < 4; ++i) {
    list.push_back(make());
  }
  const List &view = list;
  List::const_iterator it = list.begin(); // mutable converts to const
  EXPECT_EQ(it, view.begin());
  EXPECT_EQ(view.begin()->id, 0);
  EXPECT_EQ(list.front().id, 0);
  EXPECT_EQ(list.back().id, 3);
  std::vector<int> backwards;
  for (auto r = view.rbegin(); r != view.rend(); ++r) {
    backwards.push_back(r->id);
  }
  EXPECT_EQ(backwards, (std::vector<int>{3, 2, 1, 0}));
  EXPECT_EQ(std::distance(view.begin(), view.end()), 4);
}

using TaggedListDeathTest = TaggedListTest;

TEST_F(TaggedListDeathTest, NodeIsInOneListAtATime) {
  List a;
  List b;
  TestNode *node = make();
  a.push_back(node);
  EXPECT_DEATH(b.push_back(node), "a node is in one list at a time");
  EXPECT_DEATH(a.push_back(node), "a node is in one list at a time");
}

TEST_F(TaggedListDeathTest, EndIsNotANode) {
  List list;
  list.push_back(make());
  EXPECT_DEATH(list.remove(list.end()), "the end is not a node");
}

} // namespace
