#include <cstdio>

int main() {
  std::puts("tessarine 1.1.2");
  return 0;
}
