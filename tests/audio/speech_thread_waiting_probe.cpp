// Starts as the program does, then prints its process name, the name it
// was started by and the arguments that reached this start and, on standard error, the wait settings that the OpenMP runtime
// really took.
#include <omp.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "audio/speech_backend.hpp"

int main(int argc, char** argv) {
  velmira::set_speech_thread_waiting(argv);
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  std::printf("name [%s]\n", name.c_str());
  std::printf("argv0 [%s]\n", argv[0]);
  for (int i = 1; i < argc; ++i) std::printf("argument [%s]\n", argv[i]);
  std::fflush(stdout);
  omp_display_env(1);
  return 0;
}
