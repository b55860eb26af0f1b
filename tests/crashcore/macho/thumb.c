/* Thumb functions for the 32-bit ARM fixture (no calls between them: the linker cannot relocate
   Thumb branches). */
__attribute__((noinline)) int thumb_leaf(int x) { return x * 3 + 1; }
__attribute__((noinline)) int thumb_other(int x, int y) { return x * y - 5; }
static __attribute__((noinline, used)) int thumb_static(int x) { return x ^ 0x55; }
int main(void) { return 0; }
