#include <cstdio>
int main() { std::puts("kivd 0.5.4"); return 0; }
