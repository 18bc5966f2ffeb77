// Stands in for a running application: says "ready" on standard output once it runs,
// then waits until its standard input closes, so it never outlives the test that
// started it.
#include <unistd.h>

int main() {
  if (write(STDOUT_FILENO, "ready\n", 6) != 6) return 2;
  close(STDOUT_FILENO);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
