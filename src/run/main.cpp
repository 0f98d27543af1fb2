#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  if (argc != 3) {
    std::fputs("!!!!!!!  Error  !!!!!!!\nPlease use --- \"meshvolt [input filename] [output filename]\"\n", stdout);
    return 0;
  }
  return 0;
}
