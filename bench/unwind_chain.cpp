// A call chain of optimised code without frame pointers (this file is built with -O2
// -fomit-frame-pointer): three kinds of frames, of different sizes and saved registers, calling
// one another down to the depth asked for, where the leaf hands over to a callback. None of these
// frames can be passed by following a frame pointer; only the call-frame tables describe them.
#include <cstdint>

extern "C" {

typedef void (*unwind_chain_leaf_t)(void* context);

int unwind_chain_a(int n, unwind_chain_leaf_t leaf, void* context);
int unwind_chain_b(int n, unwind_chain_leaf_t leaf, void* context);
int unwind_chain_c(int n, unwind_chain_leaf_t leaf, void* context);

__attribute__((noinline)) static int next(int n, unwind_chain_leaf_t leaf, void* context) {
    if (n <= 1) {
        leaf(context);
        return 1;
    }
    int r;
    switch (n % 3) {
        case 0:
            r = unwind_chain_a(n - 1, leaf, context);
            break;
        case 1:
            r = unwind_chain_b(n - 1, leaf, context);
            break;
        default:
            r = unwind_chain_c(n - 1, leaf, context);
            break;
    }
    return r ^ n;  // used after the call: no tail call, every level keeps its frame
}

// A small frame.
__attribute__((noinline)) int unwind_chain_a(int n, unwind_chain_leaf_t leaf, void* context) {
    volatile int local = n;
    const int r = next(n, leaf, context);
    return r + local;
}

// A larger frame with values live across the call (callee-saved registers).
__attribute__((noinline)) int unwind_chain_b(int n, unwind_chain_leaf_t leaf, void* context) {
    volatile uint64_t pad[12];
    for (int i = 0; i < 12; ++i) pad[i] = static_cast<uint64_t>(n) * static_cast<uint64_t>(i);
    const uint64_t x = pad[3] * 7, y = pad[5] ^ 0x55, z = pad[11] + 3;
    const int r = next(n, leaf, context);
    return r + static_cast<int>(x + y + z + pad[0]);
}

// A frame of an odd size, with a 16-byte aligned local.
__attribute__((noinline)) int unwind_chain_c(int n, unwind_chain_leaf_t leaf, void* context) {
    alignas(16) volatile char buf[72];
    buf[n % 72] = static_cast<char>(n);
    const int r = next(n, leaf, context);
    return r * 3 + buf[n % 72];
}

// `depth` frames of the chain (counting `next` between the kinds), then leaf(context).
__attribute__((noinline)) int unwind_chain_run(int depth, unwind_chain_leaf_t leaf, void* context) {
    const int r = next(depth / 2, leaf, context);
    asm volatile("" ::"r"(r));
    return r;
}

}  // extern "C"
