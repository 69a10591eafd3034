// make_hostile_books DIR: writes every hostile book, at full size, into DIR,
// and one line per book: its file name, then "readable" or the error that
// converting it must end in.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tests/support/hostile_books.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_hostile_books DIR\n";
    return 2;
  }
  for (const dqtest::HostileBook& b : dqtest::hostileBooks()) {
    std::ofstream f(std::string(argv[1]) + "/" + b.name, std::ios::binary);
    f << b.bytes;
    if (!f.flush()) {
      std::cerr << "make_hostile_books: cannot write " << b.name << "\n";
      return 1;
    }
    std::cout << b.name << "\t" << (b.error.empty() ? "readable" : b.error) << "\n";
  }
  return 0;
}
