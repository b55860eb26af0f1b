/* Plain C functions for the Mach-O fixtures: global, static and leaf functions with frames. */
int fixture_counter = 3;

static __attribute__((noinline)) int fixture_static_helper(int x) { return x * fixture_counter + 1; }

__attribute__((noinline)) int fixture_leaf(int x) { return x + 7; }

__attribute__((noinline)) int fixture_middle(int x) {
    volatile int keep[4] = {x, x + 1, x + 2, x + 3};
    return fixture_leaf(keep[1]) * fixture_static_helper(keep[2]);
}

__attribute__((noinline)) int fixture_outer(int x) { return fixture_middle(x) + fixture_middle(x + 1); }

int main(void) { return fixture_outer(5); }
