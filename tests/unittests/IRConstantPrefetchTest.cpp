// Constant prefetch: transfers of constant weights into buffers of their
// own, started as early as the limits allow.

#include "IROptimizerTestUtils.h"

#include "tarq/Optimizer/IROptimizer/CommandLine.h"

using namespace tarq;
using namespace tarq::test;

namespace {

/// A chain of four ordinary instructions; the last two read constants, the
/// last one the same constant twice.
class ConstantPrefetch : public IRProgramTest {
protected:
  // The program reads constants three times: w1 once in add and w2 twice in mul. These three reads
  // become transfers 0, 1 and 2 in the expected texts. The buffer a is the only activation, so it
  // is the only one competing with the prefetch buffers for memory.
  void SetUp() override {
    WeightVar *in = mutableWeight("in", {4});
    WeightVar *out = mutableWeight("out", {4});
    WeightVar *w1 = constWeight("w1", {4});
    WeightVar *w2 = constWeight("w2", {4});
    AllocActivationInst *a = alloc("a", {4});
    B_->createReluInst("relu", a, in);
    B_->createTanhInst("tanh", a, a);
    B_->createElementAddInst("add", a, a, w1);
    B_->createElementMulInst("mul", out, w2, w2);
    // Freed last here although mul does not use a. The pass moves the deallocation up behind add,
    // its last user, so a no longer takes up memory when the buffers for mul are allocated.
    dealloc(a);
  }

  // Runs the pass under the given limits and returns the resulting program as text. The values
  // from setOption stay in named variables until the function returns, so they are alive while the
  // pass runs. The program is verified before it is printed.
  std::string prefetch(unsigned maxAdvance, unsigned maxMem, unsigned maxNum) {
    auto on = setOption(constPrefetchOpt, true);
    auto adv = setOption(constPrefetchMaxAdvOpt, maxAdvance);
    auto mem = setOption(constPrefetchMaxMemOpt, maxMem);
    auto num = setOption(constPrefetchMaxNumOpt, maxNum);
    EXPECT_TRUE(prefetchConstants(F_));
    EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
    return code();
  }
};

TEST_F(ConstantPrefetch, DoesNothingUnlessAskedFor) {
  // The option is left alone here, so this pins its default: the pass reports no change and the
  // text stays identical.
  const std::string before = code();
  EXPECT_FALSE(prefetchConstants(F_));
  EXPECT_EQ(code(), before);
}

TEST_F(ConstantPrefetch, WithoutScratchMemoryEveryTransferWaitsForItsReader) {
  // Constants only, each read once per operand: the product reads w2 twice.
  EXPECT_EQ(prefetch(20, 0, 32),
            "%a = allocactivation  { Ty: float<4>}\n"
            "%relu = relu @out %a, @in %in\n"
            "%tanh = tanh @out %a, @in %a\n"
            "%prefetch_alloc = allocactivation  { Ty: float<4>}\n"
            "%prefetch_init = memtransferinit @out %prefetch_alloc, @in %w1 "
            "{ ID: 0}\n"
            "%prefetch_sync = memtransfersync @inout %prefetch_alloc { ID: "
            "0}\n"
            "%add = elementadd @out %a, @in %a, @in %prefetch_alloc\n"
            "%prefetch_dealloc = deallocactivation @out %prefetch_alloc\n"
            "%free_a = deallocactivation @out %a\n"
            "%prefetch_alloc__1 = allocactivation  { Ty: float<4>}\n"
            "%prefetch_init__1 = memtransferinit @out %prefetch_alloc__1, @in "
            "%w2 { ID: 1}\n"
            "%prefetch_sync__1 = memtransfersync @inout %prefetch_alloc__1 { "
            "ID: 1}\n"
            "%prefetch_alloc__2 = allocactivation  { Ty: float<4>}\n"
            "%prefetch_init__2 = memtransferinit @out %prefetch_alloc__2, @in "
            "%w2 { ID: 2}\n"
            "%prefetch_sync__2 = memtransfersync @inout %prefetch_alloc__2 { "
            "ID: 2}\n"
            "%mul = elementmul @out %out, @in %prefetch_alloc__1, @in "
            "%prefetch_alloc__2\n"
            "%prefetch_dealloc__2 = deallocactivation @out "
            "%prefetch_alloc__2\n"
            "%prefetch_dealloc__1 = deallocactivation @out "
            "%prefetch_alloc__1\n");
}

/// The instructions of \p text whose names start with "prefetch_init" or
/// are ordinary, in order: where the transfers start.
std::string schedule(const std::string &text) {
  // Every name is followed by a space, including the last one, so the expected schedules end with
  // a space too.
  std::string out;
  llvm::StringRef rest(text);
  while (!rest.empty()) {
    auto [line, tail] = rest.split('\n');
    rest = tail;
    // Drops the leading percent sign and cuts at the first space, so "%prefetch_init__1 =
    // memtransferinit ..." gives prefetch_init__1. A line must not be empty for this to work.
    llvm::StringRef name = line.drop_front().split(' ').first;
    if (line.contains("= memtransferinit") || line.contains("= relu") ||
        line.contains("= tanh") || line.contains("= elementadd") ||
        line.contains("= elementmul") || line.contains("= memtransfersync")) {
      out += name.str() + " ";
    }
  }
  return out;
}

// maxAdvance counts the ordinary instructions a transfer may start ahead of its reader, maxMem
// bounds the bytes of live buffers, and maxNum the transfers running between their start and their
// sync.
struct LimitCase {
  const char *what;
  unsigned maxAdvance, maxMem, maxNum;
  const char *schedule;
};

class ConstantPrefetchLimits : public ConstantPrefetch,
                               public ::testing::WithParamInterface<LimitCase> {
};

TEST_P(ConstantPrefetchLimits, TransfersStartAsEarlyAsAllowed) {
  const LimitCase &c = GetParam();
  // Compares only the order of events; allocations and deallocations are left out of the schedule.
  EXPECT_EQ(schedule(prefetch(c.maxAdvance, c.maxMem, c.maxNum)), c.schedule)
      << c.what;
}

// In the case of one transfer at a time, the second may start only after the first has synced.
// That puts prefetch_init__1 just before add, although the advance limit would let it go before
// relu. The third waits for prefetch_sync__1 in turn and so starts right at its reader.
INSTANTIATE_TEST_SUITE_P(
    Limits, ConstantPrefetchLimits,
    ::testing::Values(
        LimitCase{"no advance at all", 0, 100000, 32,
                  "relu tanh prefetch_init prefetch_sync add prefetch_init__1 "
                  "prefetch_sync__1 prefetch_init__2 prefetch_sync__2 mul "},
        LimitCase{"ample limits: up to the first instruction", 20, 100000, 32,
                  "prefetch_init prefetch_init__1 prefetch_init__2 relu tanh "
                  "prefetch_sync add prefetch_sync__1 prefetch_sync__2 mul "},
        LimitCase{"one instruction ahead", 1, 100000, 32,
                  "relu prefetch_init tanh prefetch_sync prefetch_init__1 "
                  "prefetch_init__2 add prefetch_sync__1 prefetch_sync__2 "
                  "mul "},
        LimitCase{"one transfer at a time", 20, 100000, 1,
                  "prefetch_init relu tanh prefetch_sync prefetch_init__1 add "
                  "prefetch_sync__1 prefetch_init__2 prefetch_sync__2 mul "},
        // Three 64-byte blocks: a and two prefetch buffers; the third
        // transfer would need a fourth block while the first is live.
        LimitCase{"room for two prefetch buffers", 20, 192, 32,
                  "prefetch_init prefetch_init__1 relu tanh prefetch_sync add "
                  "prefetch_sync__1 prefetch_init__2 prefetch_sync__2 mul "}));

using ConstantPrefetchViews = IRProgramTest;

/// A constant read through a view moves only the part the view covers, and
/// its transfer starts no earlier than the view.
TEST_F(ConstantPrefetchViews, OnlyTheViewedPartMoves) {
  WeightVar *in = mutableWeight("in", {2});
  WeightVar *out = mutableWeight("out", {2});
  WeightVar *w = constWeight("w", {2, 2});
  // An ordinary instruction ahead of the view gives the transfer somewhere earlier to move to. It
  // must not go there, since it reads its source through row, which is not defined yet at that
  // point.
  B_->createReluInst("first", out, in);
  TensorViewInst *row = view("row", w, {2}, {1, 0});
  B_->createElementAddInst("add", out, out, row);
  // Only the switch and the memory limit are set; the limits on advance and number keep their
  // defaults.
  auto on = setOption(constPrefetchOpt, true);
  auto mem = setOption(constPrefetchMaxMemOpt, 100000u);
  EXPECT_TRUE(prefetchConstants(F_));
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
  // The prefetch buffer is float<2>, the second row alone, and not the whole 2 x 2 weight. The
  // view stays in the program as the source of the transfer, while add reads the buffer.
  EXPECT_EQ(code(), "%first = relu @out %out, @in %in\n"
                    "%row = tensorview @in %w { Ty: float<2>, Offsets: [1, "
                    "0]}\n"
                    "%prefetch_alloc = allocactivation  { Ty: float<2>}\n"
                    "%prefetch_init = memtransferinit @out %prefetch_alloc, "
                    "@in %row { ID: 0}\n"
                    "%prefetch_sync = memtransfersync @inout %prefetch_alloc "
                    "{ ID: 0}\n"
                    "%add = elementadd @out %out, @in %out, @in "
                    "%prefetch_alloc\n"
                    "%prefetch_dealloc = deallocactivation @out "
                    "%prefetch_alloc\n");
}

} // namespace
