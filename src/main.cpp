// Program entry: start-up grows here issue by issue.
#include <cstdio>

int main() {
  std::puts("Tovalmie " TOVALMIE_VERSION);
  return 0;
}
