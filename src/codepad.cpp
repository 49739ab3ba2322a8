// Linked first into a layout variant of the program: its bytes shift all the
// code linked after it, so that timing several variants spreads a build's
// figure over code placements instead of resting on one lucky or unlucky one.
#ifndef QLISTBENCH_CODE_PAD
#error "QLISTBENCH_CODE_PAD (bytes) must be defined"
#endif

#define QLISTBENCH_STRING(x) #x
#define QLISTBENCH_EXPAND(x) QLISTBENCH_STRING(x)

// Filled with int3, never executed.
asm(".text\n.skip " QLISTBENCH_EXPAND(QLISTBENCH_CODE_PAD) ", 0xcc\n");
