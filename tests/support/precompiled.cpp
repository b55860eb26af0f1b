// The program that holds the precompiled header the test programs share; it compiles the header with
// the flags of a test program and is never run.
int main() { return 0; }
