/*
 * Pins the exact order in which scheduleGraph lists storage and nodes for small hand-built graphs,
 * and the memory figures behind the size-based order. Each table row builds its function in a new
 * module and gives two expected name lists, one for each scheduler kind, chosen through
 * graphSchedulerOpt. Two tests stand apart from the table: one covers extra placeholders and the
 * reuse of an output list, the other reads the result and computation sizes straight from the
 * size-based scheduler.
 */
#include "IRGenTestUtils.h"

#include "tarq/IRGen/GraphScheduler.h"

#include "gtest/gtest.h"

#include <functional>

using namespace tarq;
using namespace tarq::test;

namespace {

/// The names of a schedule, in order.
std::vector<std::string> names(const NodesPtrList &schedule) {
  // Copies the names into strings, because the nodes are gone once the module that scheduleWith
  // builds goes out of scope.
  std::vector<std::string> out;
  for (const Node *N : schedule) {
    out.push_back(N->getName().str());
  }
  return out;
}

struct ScheduleCase {
  const char *what;
  /// Builds the function.
  std::function<void(Module &, Function *)> build;
  // The full expected lists under the two schedulers, storage included, so a missing, doubled or
  // moved name fails the row.
  std::vector<std::string> childMemSize;
  std::vector<std::string> topological;
};

class GraphSchedule : public ::testing::TestWithParam<ScheduleCase> {
protected:
  // Builds the graph afresh on each call, so both orders of a row start from equal graphs and the
  // second build finds no names taken. The option is set before scheduleGraph runs.
  std::vector<std::string> scheduleWith(SchedulerKind kind) {
    Module M;
    Function *F = M.createFunction("f");
    GetParam().build(M, F);
    IRFunction IR(F);
    auto guard = setOption(graphSchedulerOpt, kind);
    NodesPtrList schedule;
    scheduleGraph(IR, schedule);
    return names(schedule);
  }
};

TEST_P(GraphSchedule, OrdersAsEachSchedulerDecides) {
  EXPECT_EQ(scheduleWith(SchedulerKind::ChildMemSizeBased),
            GetParam().childMemSize);
  EXPECT_EQ(scheduleWith(SchedulerKind::TopologicalSortBased),
            GetParam().topological);
}

Placeholder *ph(Module &M, llvm::StringRef name,
                std::vector<dim_t> dims = {2}) {
  return M.createPlaceholder(ElemKind::FloatTy, dims, name, false);
}

const ScheduleCase scheduleCases[] = {
    {"a chain lists storage, then the nodes in order",
     [](Module &M, Function *F) {
       auto *P = ph(M, "P");
       auto *Q = ph(M, "Q");
       F->createSave("S", F->createTanh("B", F->createRELU("A", P)), Q, true);
     },
     {"P", "Q", "A", "B", "S"},
     {"P", "Q", "A", "B", "S"}},
    {"the input that needs the most memory beyond its result goes first",
     [](Module &M, Function *F) {
       // P holds 50 x 2 floats, 400 bytes, and T's result is as large. Y sums the 50 rows away and
       // leaves 2 floats, 8 bytes.
       auto *P0 = ph(M, "P0");
       auto *P = ph(M, "P", {50, 2});
       auto *Q = ph(M, "Q");
       Node *X = F->createRELU("X", P0);
       // 400 bytes to compute, 8 bytes left: key 392 against X's -8.
       Node *Y = F->createBatchedReduceAdd("Y", F->createTanh("T", P), 0);
       F->createSave("S", F->createAdd("N", X, Y), Q, true);
     },
     {"P0", "P", "Q", "T", "Y", "X", "N", "S"},
     {"P0", "P", "Q", "X", "T", "Y", "N", "S"}},
    {"two inputs of equal keys are taken in input order",
     [](Module &M, Function *F) {
       auto *P1 = ph(M, "P1");
       auto *P2 = ph(M, "P2");
       auto *Q = ph(M, "Q");
       // X and Y each leave 8 bytes and read placeholders alone, so both keys are -8 and the tie
       // falls to input order.
       F->createSave(
           "S",
           F->createAdd("N", F->createRELU("X", P1), F->createTanh("Y", P2)), Q,
           true);
     },
     {"P1", "P2", "Q", "X", "Y", "N", "S"},
     {"P1", "P2", "Q", "X", "Y", "N", "S"}},
    {"three inputs of equal keys are taken in input order",
     [](Module &M, Function *F) {
       auto *P = ph(M, "P");
       // Three inputs of 2 elements joined along dimension 0 give 6, hence the size of Q.
       auto *Q = ph(M, "Q", {6});
       F->createSave(
           "S",
           F->createConcat("C",
                           {F->createRELU("X", P), F->createTanh("Y", P),
                            F->createSigmoid("Z", P)},
                           0),
           Q, true);
     },
     {"P", "Q", "X", "Y", "Z", "C", "S"},
     {"P", "Q", "X", "Y", "Z", "C", "S"}},
    {"the readers of a placeholder come before the save that overwrites it",
     [](Module &M, Function *F) {
       auto *P = ph(M, "P");
       auto *Q = ph(M, "Q");
       auto *out = ph(M, "out");
       // S2 is created first and writes Q, which R reads, so creation order alone would not give
       // the size-based list.
       F->createSave("S2", F->createTanh("T", P), Q, true);
       F->createSave("S1", F->createRELU("R", Q), out, true);
     },
     {"P", "Q", "out", "T", "R", "S1", "S2"},
     {"P", "Q", "out", "T", "S2", "R", "S1"}},
    {"a save follows the value it saves",
     [](Module &M, Function *F) {
       auto *P = ph(M, "P");
       auto *out1 = ph(M, "out1");
       auto *out2 = ph(M, "out2");
       Node *A = F->createRELU("A", P);
       // A has two readers. The size-based list puts S1 straight after A, while the topological
       // list finishes B and S2 first.
       F->createSave("S2", F->createTanh("B", A), out2, true);
       F->createSave("S1", A, out1, true);
     },
     {"P", "out1", "out2", "A", "S1", "B", "S2"},
     {"P", "out1", "out2", "A", "B", "S2", "S1"}},
    {"constants come before placeholders and only used storage is listed",
     [](Module &M, Function *F) {
       ph(M, "unused");
       auto *P = ph(M, "P");
       auto *C = M.createConstant(ElemKind::FloatTy, {2}, "C");
       F->createSave("S", F->createMul("N", P, C), ph(M, "Q"), true);
     },
     {"C", "P", "Q", "N", "S"},
     {"C", "P", "Q", "N", "S"}},
    {"a predicate's producer comes before the node it guards",
     [](Module &M, Function *F) {
       auto *P = ph(M, "P");
       auto *Q = ph(M, "Q");
       Node *X = F->createRELU("X", P);
       Node *pred = F->createCmpLT("pred", P, P);
       // The predicate is no ordinary input of X, and pred is created after X, so neither inputs
       // nor creation order would put pred first.
       X->setPredicate(pred);
       F->createSave("S", X, Q, true);
     },
     {"P", "Q", "pred", "X", "S"},
     {"P", "Q", "pred", "X", "S"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, GraphSchedule,
                         ::testing::ValuesIn(scheduleCases));

TEST(GraphScheduleStorage, AnEmptyFunctionListsItsExtraPlaceholdersTwice) {
  Module M;
  Function *F = M.createFunction("f");
  auto *P = ph(M, "P");
  auto *Q = ph(M, "Q");
  F->createSave("S", P, Q, true);
  // P is now both an input of S and an extra placeholder, so it is listed once with the storage
  // and once more after it.
  F->getExtraPlaceholders().push_back(P);
  IRFunction IR(F);
  NodesPtrList schedule;
  scheduleGraph(IR, schedule);
  EXPECT_EQ(names(schedule), (std::vector<std::string>{"P", "Q", "P", "S"}));

  Function *empty = M.createFunction("empty");
  IRFunction emptyIR(empty);
  // The list still holds four entries from the first call, so an empty result shows that a call
  // replaces the contents and does not append.
  scheduleGraph(emptyIR, schedule);
  EXPECT_TRUE(schedule.empty());
}

TEST(GraphScheduleMeasures, ResultAndComputationSizes) {
  Module M;
  Function *F = M.createFunction("f");
  auto *P = ph(M, "P", {50, 2});
  auto *P0 = ph(M, "P0");
  Node *T = F->createTanh("T", P);
  Node *Y = F->createBatchedReduceAdd("Y", T, 0);
  Node *X = F->createRELU("X", P0);
  Node *N = F->createAdd("N", X, Y);
  Node *S = F->createSave("S", N, ph(M, "Q"), true);
  NodesPtrList schedule;
  ChildMemSizeBasedScheduler scheduler(*F, schedule);
  // The result sizes come first because the maxima are made from them: N needs max(8 + 8, 400) =
  // 400, where 400 is what Y needs while it reads T.
  scheduler.computeNodeResultsMemorySize();
  scheduler.computeNodeComputationMaxMemorySize();
  struct Measure {
    const Node *node;
    int64_t result, max;
  };
  // max(N) = max(result(X) + result(Y), max(Y)) with X first.
  for (const Measure &m :
       {Measure{T, 400, 0}, Measure{Y, 8, 400}, Measure{X, 8, 0},
        Measure{N, 8, 400}, Measure{S, 0, 400}, Measure{P, 0, 0}}) {
    EXPECT_EQ(scheduler.getResultMemSize(m.node), m.result)
        << m.node->getName().str();
    EXPECT_EQ(scheduler.getMaxMemSize(m.node), m.max)
        << m.node->getName().str();
  }
}

} // namespace
