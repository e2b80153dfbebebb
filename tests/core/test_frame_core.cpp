// Frame materialising and reversal with a caller's kernel table: user kinds are served
// only by the table, a row must have exactly one of apply and emit, and a refusing undo
// makes the whole reversal report nothing.
#include <gtest/gtest.h>

#include <vector>

#include "sig/frame.hpp"

namespace {

// Counts each call through the context pointer, then flips every bit of the n-byte buffer (one bit
// per byte), so applying it twice restores the input.
int invert_apply(const sig_stage_t*, uint8_t* bits, size_t n, void* ctx) {
  ++*static_cast<int*>(ctx);
  for (size_t i = 0; i < n; ++i) bits[i] ^= 1;
  return 0;
}
// Reversal is the same flip, since inversion is its own inverse; it also bumps the shared counter
// and fills the stage result with fixed values so the test can see them copied into r.st[0].
int invert_undo(const sig_stage_t* st, uint8_t* bits, size_t n, sig_stage_result_t* r, void* ctx) {
  invert_apply(st, bits, n, ctx);
  *r = {2, 1, 1, 7, 1};
  return 0;
}
// Always fails, to check that one refusing undo turns the whole reversal into a failure.
int refuse_undo(const sig_stage_t*, uint8_t*, size_t, sig_stage_result_t*, void*) { return -1; }
size_t no_emit(const sig_stage_t*, const uint8_t*, size_t, uint8_t*, size_t, void*) { return 0; }

// Builds an 8-bit frame, the 4-bit literal 1011 repeated twice, followed by a single stage of a
// user kind that only a caller's table can serve.
frame_desc* user_desc() {
  frame_desc* d = frame_desc_create(nullptr);
  const uint8_t lit[4] = {1, 0, 1, 1};
  EXPECT_EQ(frame_add_field(d, lit, 4, SIG_SEQ_LITERAL, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(frame_add_stage(d, SIG_STAGE_USER + 5, 0, 1, 0, 0, 0, 0), 0);
  return d;
}

// The table's third member reaches the kernels as ctx, so calls counts how often a kernel ran.
TEST(FrameCore, UserKernelFromCallerTable) {
  frame_desc* d = user_desc();
  int calls = 0;
  const sig_stage_ops_t rows[] = {{SIG_STAGE_USER + 5, &invert_apply, nullptr, &invert_undo}};
  const sig_kernel_table_t table = {rows, 1, &calls};
  std::vector<uint8_t> out(8, 9);
  EXPECT_EQ(frame_emit(d, nullptr, out.data(), out.size()), 0u);  // no kernel without the table
  EXPECT_EQ(frame_emit(d, sig_ccsds_tm_kernels(), out.data(), out.size()), 0u);
  EXPECT_EQ(frame_emit(d, &table, out.data(), 7), 0u);  // too small
  // Inverting 1011 1011 bit by bit gives 0100 0100, and calls of 1 shows that the three refused
  // emits ran no kernel.
  ASSERT_EQ(frame_emit(d, &table, out.data(), out.size()), 8u);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(calls, 1);
  frame_undo_result_t r;
  // Undo flips the bits back to the literal pattern and reports one stage, with the 7 set by
  // invert_undo as its symbol count.
  ASSERT_EQ(frame_undo(d, &table, out.data(), &r), 0);  // ok 1 of 2 units
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 1, 1, 1, 0, 1, 1}));
  EXPECT_EQ(r.stages, 1u);
  EXPECT_EQ(r.checked, 1u);
  EXPECT_EQ(r.st[0].symbols, 7u);
  // Without the table the stage is skipped, so nothing was reversed.
  EXPECT_EQ(frame_undo(d, nullptr, out.data(), &r), -1);
  EXPECT_EQ(frame_build(d), -1);  // the standard table does not serve user kinds
  frame_destroy(d);
}

// A row with both apply and emit, or with neither, is refused before any kernel runs, so calls
// stays 0.
TEST(FrameCore, RowsNeedExactlyOneTransformAndUndoMayRefuse) {
  frame_desc* d = user_desc();
  int calls = 0;
  std::vector<uint8_t> out(8);
  const sig_stage_ops_t both[] = {{SIG_STAGE_USER + 5, &invert_apply, &no_emit, nullptr}};
  const sig_kernel_table_t t_both = {both, 1, &calls};
  EXPECT_EQ(frame_emit(d, &t_both, out.data(), out.size()), 0u);
  const sig_stage_ops_t none[] = {{SIG_STAGE_USER + 5, nullptr, nullptr, &invert_undo}};
  const sig_kernel_table_t t_none = {none, 1, &calls};
  EXPECT_EQ(frame_emit(d, &t_none, out.data(), out.size()), 0u);
  EXPECT_EQ(calls, 0);
  const sig_stage_ops_t bad_undo[] = {{SIG_STAGE_USER + 5, &invert_apply, nullptr, &refuse_undo}};
  const sig_kernel_table_t t_bad = {bad_undo, 1, &calls};
  frame_undo_result_t r;
  // The refused undo leaves checked at 0, even though the row's apply is valid.
  EXPECT_EQ(frame_undo(d, &t_bad, out.data(), &r), -1);
  EXPECT_EQ(r.checked, 0u);
  frame_destroy(d);
}

// 2^20 times 2^10 is 2^30 bits, which fits in 64 bits but is over the frame limit; 2^63 times 4
// wraps a uint64.
TEST(FrameCore, FrameLengthLimitAndOverflowRefused) {
  frame_desc* d = frame_desc_create(nullptr);
  // 2^20 chips repeated 2^10 times stays within 64 bits but exceeds the frame limit; 2^63 * 4
  // overflows.
  ASSERT_EQ(frame_add_field(d, nullptr, 0, SIG_SEQ_DOTTED, uint64_t(1) << 20, uint64_t(1) << 10, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0),
            0);
  sig_frame_layout_t lay;
  EXPECT_EQ(frame_compute_layout(d, &lay), -1);
  frame_destroy(d);
  d = frame_desc_create(nullptr);
  ASSERT_EQ(frame_add_field(d, nullptr, 0, SIG_SEQ_DOTTED, uint64_t(1) << 63, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(frame_compute_layout(d, &lay), -1);
  EXPECT_EQ(frame_build(d), -1);
  frame_destroy(d);
  d = frame_desc_create(nullptr);
  ASSERT_EQ(frame_add_field(d, nullptr, 0, SIG_SEQ_DOTTED, SIG_FRAME_MAX_BITS / 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
            0);
  // Half the limit repeated twice is exactly SIG_FRAME_MAX_BITS, so hitting the limit is still
  // allowed.
  EXPECT_EQ(frame_compute_layout(d, &lay), 0);
  EXPECT_EQ(lay.F, SIG_FRAME_MAX_BITS);
  // With these arguments the convolutional stage doubles the bit count (as the 8-to-16 case below
  // shows), pushing the emitted stream to twice the limit.
  ASSERT_EQ(frame_add_stage(d, STAGE_CONV, 0, 1, 0, 2, 1, 0), 0);
  EXPECT_EQ(frame_compute_layout(d, &lay), -1);  // the emitted stream would exceed the limit
  frame_destroy(d);
}

// The convolutional stage emits the frame, so a stage ordered after it is refused, while the same
// stage placed before it builds.
TEST(FrameCore, StageAfterTheEmitterIsRefused) {
  frame_desc* d = frame_desc_create(nullptr);
  const uint8_t lit[8] = {1, 0, 1, 1, 0, 0, 1, 0};
  frame_add_field(d, lit, 8, SIG_SEQ_LITERAL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  frame_add_stage(d, STAGE_CONV, 0, 1, 0, 2, 1, 0);
  frame_add_stage(d, STAGE_RANDOMISE, 0, 1, 2, 0, 0, 0);
  EXPECT_EQ(frame_build(d), -1);
  frame_destroy(d);
  d = frame_desc_create(nullptr);
  frame_add_field(d, lit, 8, SIG_SEQ_LITERAL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  frame_add_stage(d, STAGE_RANDOMISE, 0, 1, 2, 0, 0, 0);
  frame_add_stage(d, STAGE_CONV, 0, 1, 0, 2, 1, 0);
  // The 8 literal bits become 16 after the randomiser and the doubling convolutional stage.
  EXPECT_EQ(frame_build(d), 0);
  EXPECT_EQ(d->nbits, 16u);
  frame_destroy(d);
}

}  // namespace
