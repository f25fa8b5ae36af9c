// Edge coverage for afl-fuzz from g++'s own instrumentation
// (-fsanitize-coverage=trace-pc calls this at every basic block). The
// block's address, scrambled, names it; the pair of the previous and this
// block names the edge, counted in AFL++'s shared map as its own GCC pass
// would. The comparison hooks of -fsanitize-coverage=trace-cmp and the
// fork server come from AFL++'s runtime (afl-compiler-rt.o).
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

static __thread uintptr_t qova_prev_block;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uintptr_t block = ((pc >> 4) ^ (pc << 8)) & 0xffff;
  __afl_area_ptr[(block ^ qova_prev_block) & 0xffff]++;
  qova_prev_block = block >> 1;
}

// g++ also reports floating-point comparisons, which AFL++'s runtime does
// not take; they add nothing to the edges.
void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
